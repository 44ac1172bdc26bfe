#include "windows_capture/window_list.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "windows_capture/scratch_buffer.hpp"
#include "windows_capture/system_error_text.hpp"
#include "windows_capture/thumbnail_image.hpp"
#include "windows_capture/thumbnail_pool.hpp"
#include "windows_capture/wide_text.hpp"

namespace kelvane {
namespace {

using namespace win32;

// Rectangle sides are subtracted as the system's signed 32-bit numbers, wrapping as they do there.
std::int32_t side(LONG low, LONG high) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(high) - static_cast<std::uint32_t>(low));
}

// Only the units a call reports as written are text.
std::string written_text(const WCHAR* buffer, int written, int buffer_units) {
  int units = std::clamp(written, 0, buffer_units);
  return utf8_from_utf16(std::u16string_view(buffer, static_cast<std::size_t>(units)));
}

// The pixels being read by all captures at once. A capture waits until its picture fits beside the others';
// one alone always fits, since no capture is larger than the whole budget.
class PixelBudget {
 public:
  void acquire(std::uint64_t pixels) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return in_use_ == 0 || in_use_ + pixels <= largest_captured_pixels; });
    in_use_ += pixels;
  }
  void release(std::uint64_t pixels) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      in_use_ -= pixels;
    }
    room_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::uint64_t in_use_ = 0;
};

PixelBudget& pixel_budget() {
  static PixelBudget budget;
  return budget;
}

class PixelsHeld {
 public:
  explicit PixelsHeld(std::uint64_t pixels) : pixels_(pixels) { pixel_budget().acquire(pixels_); }
  ~PixelsHeld() { pixel_budget().release(pixels_); }
  PixelsHeld(const PixelsHeld&) = delete;
  PixelsHeld& operator=(const PixelsHeld&) = delete;

 private:
  std::uint64_t pixels_;
};

bool is_excluded_class(std::string_view name) {
  return std::find(EXCLUDED_WINDOW_CLASSES.begin(), EXCLUDED_WINDOW_CLASSES.end(), name) !=
         EXCLUDED_WINDOW_CLASSES.end();
}

bool is_excluded_process(std::string_view name) {
  if (name.empty()) return false;
  return std::any_of(EXCLUDED_PROCESSES.begin(), EXCLUDED_PROCESSES.end(),
                     [name](std::string_view excluded) { return equal_ignoring_ascii_case(name, excluded); });
}

// The file name of the process's executable, or empty when the process cannot be opened or asked.
std::string executable_name(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr || process == INVALID_HANDLE_VALUE) return {};
  std::string name;
  WCHAR path[executable_path_buffer_units] = {};
  DWORD size = executable_path_buffer_units;
  if (QueryFullProcessImageNameW(process, 0, path, &size)) {
    std::u16string_view written(path, std::min<DWORD>(size, executable_path_buffer_units));
    name = utf8_from_utf16(final_path_component(written));
  }
  CloseHandle(process);
  return name;
}

}  // namespace

Result<std::vector<WindowSource>> enumerate_windows() {
  std::vector<HWND> handles;
  if (!EnumWindows(&enum_windows_proc, reinterpret_cast<LPARAM>(&handles)))
    return make_error(enum_windows_failed_text + system_error_text(GetLastError()));

  std::vector<WindowInfo> infos;
  for (HWND handle : handles) {
    if (std::optional<WindowInfo> info = window_info(handle)) infos.push_back(std::move(*info));
  }

  // Each picture lands in its window's place, whichever finishes first.
  std::vector<WindowSource> sources(infos.size());
  run_on_thumbnail_pool(infos.size(), [&](std::size_t index) { sources[index] = capture_window_source(infos[index]); });
  return sources;
}

BOOL enum_windows_proc(HWND window, LPARAM list) {
  auto& handles = *reinterpret_cast<std::vector<HWND>*>(list);

  if (!IsWindowVisible(window)) return TRUE;

  WCHAR title[title_buffer_units] = {};
  if (GetWindowTextW(window, title, title_buffer_units) <= 0) return TRUE;

  const LONG_PTR extended_style = GetWindowLongPtrW(window, GWL_EXSTYLE);
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  if ((extended_style & WS_EX_TOOLWINDOW) != 0 || (style & (WS_CHILD | WS_VISIBLE)) != WS_VISIBLE) return TRUE;

  RECT rect{};
  if (!GetWindowRect(window, &rect) || side(rect.left, rect.right) <= 0 || side(rect.top, rect.bottom) <= 0)
    return TRUE;

  // A window whose cloaking cannot be read counts as shown.
  DWORD cloaked = 0;
  if (DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked) >= 0 && cloaked != 0) return TRUE;

  WCHAR class_name[class_name_buffer_units] = {};
  const int class_length = GetClassNameW(window, class_name, class_name_buffer_units);
  if (class_length > 0 && is_excluded_class(written_text(class_name, class_length, class_name_buffer_units)))
    return TRUE;

  handles.push_back(window);
  return TRUE;
}

std::optional<WindowInfo> window_info(HWND window) {
  WindowInfo info;
  info.hwnd = window;

  // Read again: the title may have changed, or emptied, since the filter saw it.
  WCHAR title[title_buffer_units] = {};
  info.title = written_text(title, GetWindowTextW(window, title, title_buffer_units), title_buffer_units);

  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  info.pid = pid;

  if (pid != 0) info.process_name = executable_name(pid);
  if (is_excluded_process(info.process_name)) return std::nullopt;
  return info;
}

WindowSource capture_window_source(const WindowInfo& info) {
  WindowSource source;
  source.id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info.hwnd));
  source.pid = info.pid;
  source.title = info.title;
  source.process_name = info.process_name;

  const HWND window = info.hwnd;
  if ((GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_NOREDIRECTIONBITMAP) != 0) return source;
  RECT rect{};
  if (!GetWindowRect(window, &rect)) return source;
  const std::int32_t width = side(rect.left, rect.right);
  const std::int32_t height = side(rect.top, rect.bottom);
  // The bound caps the two full-size buffers of one capture.
  if (width < 1 || width > largest_captured_side || height < 1 || height > largest_captured_side) return source;
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > largest_captured_pixels) return source;
  const PixelsHeld held(pixels);

  HDC screen = GetDC(nullptr);
  if (screen == nullptr) return source;
  HDC memory = CreateCompatibleDC(screen);
  if (memory == nullptr) {
    ReleaseDC(nullptr, screen);
    return source;
  }
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  if (bitmap == nullptr) {
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return source;
  }
  HGDIOBJ previous = SelectObject(memory, bitmap);
  if (PrintWindow(window, memory, PW_RENDERFULLCONTENT)) source.thumbnail = bitmap_thumbnail(memory, bitmap, width, height);

  // The bitmap is deleted only once it is no longer selected.
  SelectObject(memory, previous);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return source;
}

std::string bitmap_thumbnail(HDC memory_dc, HBITMAP bitmap, int width, int height) {
  try {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    // This thread's buffers from its last capture: fresh full-size buffers cost a page fault per page.
    thread_local std::vector<BYTE> bgra;
    thread_local std::vector<std::uint8_t> rgb;
    ScratchTrim<BYTE> trim_bgra(bgra);
    ScratchTrim<std::uint8_t> trim_rgb(rgb);
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    bgra.resize(row_bytes * height);
    const int copied = GetDIBits(memory_dc, bitmap, 0, static_cast<UINT>(height), bgra.data(), &info, DIB_RGB_COLORS);
    if (copied == 0) return {};
    // Rows the call did not reach read as black, as in a fresh buffer.
    std::fill(bgra.begin() + static_cast<std::ptrdiff_t>(row_bytes * static_cast<std::size_t>(std::min(copied, height))),
              bgra.end(), BYTE{0});

    // A capture that came out black shows nothing worth a picture.
    std::uint32_t colours = 0;
    for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(width) * height; ++pixel) {
      std::uint32_t word;
      std::memcpy(&word, bgra.data() + pixel * 4, sizeof word);
      colours |= word;
    }
    if ((colours & 0x00FFFFFFu) == 0) return {};

    std::optional<std::vector<std::uint8_t>> jpeg;
    if (width != thumbnail_width || height != thumbnail_height) {
      jpeg = encode_jpeg(resample_triangle_bgra(bgra.data(), width, height, thumbnail_width, thumbnail_height),
                         thumbnail_width, thumbnail_height, thumbnail_jpeg_quality);
    } else {
      rgb.resize(static_cast<std::size_t>(width) * height * 3);
      for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(width) * height; ++pixel) {
        rgb[pixel * 3 + 0] = bgra[pixel * 4 + 2];
        rgb[pixel * 3 + 1] = bgra[pixel * 4 + 1];
        rgb[pixel * 3 + 2] = bgra[pixel * 4 + 0];
      }
      jpeg = encode_jpeg(rgb, thumbnail_width, thumbnail_height, thumbnail_jpeg_quality);
    }
    if (!jpeg) return {};
    return base64(*jpeg);
  } catch (const std::bad_alloc&) {
    // Any failure while converting the picture leaves the thumbnail empty.
    return {};
  }
}

}  // namespace kelvane
