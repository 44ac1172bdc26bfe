// The Win32-shaped calls over the installed backend. The conventions live here, once for every backend: text
// cut to the caller's count with a terminator, the thread's last error, handle checks, and device contexts
// and bitmaps as pictures in memory that PrintWindow fills and GetDIBits reads.
#include "platform/win32/win32.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win32/backend.hpp"
#include "platform/win32/x11_backend.hpp"

namespace kelvane::win32 {
namespace {

constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD DWM_CLOAKED_SHELL = 0x2;

thread_local DWORD last_error = ERROR_SUCCESS;

std::atomic<Backend*> installed_backend{nullptr};

struct Bitmap;

struct DeviceContext {
  bool from_get_dc = false;  // released with ReleaseDC; memory DCs are deleted with DeleteDC
  Bitmap* selected = nullptr;
};

struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<BYTE> pixels;  // top-down rows of blue, green, red, unused
  DeviceContext* selected_into = nullptr;
};

struct ProcessHandle {
  DWORD process_id = 0;
};

// The pixels of the last bitmap this thread deleted, kept for its next one: a full-screen bitmap is megabytes,
// and fresh memory of that size costs a page fault per page on first touch.
// Kept only up to the size of a few full-HD screens, so that one huge window does not pin its memory.
constexpr std::size_t largest_spare_pixels = 64u << 20;
thread_local std::vector<BYTE> spare_pixels;

std::vector<BYTE> zeroed_pixels(std::size_t size) {
  std::vector<BYTE> pixels;
  if (spare_pixels.capacity() >= size) pixels.swap(spare_pixels);
  pixels.assign(size, 0);
  return pixels;
}

// A memory DC starts with this 1 x 1 bitmap selected, as on the system the calls are shaped after; it is
// never deleted.
Bitmap stock_bitmap{1, 1, std::vector<BYTE>(4, 0), nullptr};

enum class Kind { device_context, bitmap, process };

// Every handle given out and not yet released, so that a stale or foreign handle is refused, not followed.
class HandleTable {
 public:
  void add(void* handle, Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    handles_.emplace(handle, kind);
  }
  bool remove(void* handle, Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handles_.find(handle);
    if (found == handles_.end() || found->second != kind) return false;
    handles_.erase(found);
    return true;
  }
  bool holds(const void* handle, Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handles_.find(const_cast<void*>(handle));
    return found != handles_.end() && found->second == kind;
  }
  LiveObjects count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    LiveObjects live;
    for (const auto& [handle, kind] : handles_) {
      if (kind == Kind::device_context) ++live.device_contexts;
      else if (kind == Kind::bitmap) ++live.bitmaps;
      else ++live.process_handles;
    }
    return live;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<void*, Kind> handles_;
};

HandleTable& handles() {
  static HandleTable table;
  return table;
}

// Drawing objects live behind the handles; the selection links are changed only under this lock.
std::mutex selection_mutex;

DeviceContext* device_context(HDC dc) {
  if (!handles().holds(dc, Kind::device_context)) return nullptr;
  return reinterpret_cast<DeviceContext*>(dc);
}

Bitmap* bitmap(HGDIOBJ object) {
  if (object == &stock_bitmap) return &stock_bitmap;
  if (!handles().holds(object, Kind::bitmap)) return nullptr;
  return static_cast<Bitmap*>(object);
}

BOOL fail(DWORD code) {
  last_error = code;
  return FALSE;
}

// Copies `text` into a caller's buffer of `max_count` units, cut so that the terminator fits.
int copy_text(const std::u16string& text, WCHAR* buffer, int max_count) {
  int length = static_cast<int>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(max_count - 1)));
  std::copy_n(text.data(), length, buffer);
  buffer[length] = u'\0';
  return length;
}

}  // namespace

Backend& current_backend() {
  Backend* backend = installed_backend.load(std::memory_order_acquire);
  return backend ? *backend : x11_backend();
}

Backend* install_backend(Backend* backend) { return installed_backend.exchange(backend, std::memory_order_acq_rel); }

LiveObjects live_objects() { return handles().count(); }

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }

BOOL EnumWindows(WNDENUMPROC callback, LPARAM parameter) {
  if (callback == nullptr) return fail(ERROR_INVALID_PARAMETER);
  Backend& backend = current_backend();
  std::vector<HWND> windows;
  if (DWORD error = backend.top_level_windows(windows); error != ERROR_SUCCESS) return fail(error);
  // The callbacks ask about each window in turn: one look at them all answers those questions at the cost of
  // one round trip to the window system instead of several per window.
  backend.remember_windows(windows);
  struct Forget {
    Backend& backend;
    ~Forget() { backend.forget_windows(); }
  } forget{backend};
  for (HWND window : windows) {
    if (!callback(window, parameter)) return FALSE;
  }
  return TRUE;
}

BOOL IsWindowVisible(HWND window) { return current_backend().window_visible(window) ? TRUE : FALSE; }

int GetWindowTextW(HWND window, WCHAR* buffer, int max_count) {
  if (buffer == nullptr || max_count <= 0) return fail(ERROR_INVALID_PARAMETER);
  std::u16string text;
  if (DWORD error = current_backend().window_text(window, text); error != ERROR_SUCCESS) {
    buffer[0] = u'\0';
    return fail(error);
  }
  return copy_text(text, buffer, max_count);
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
  if (index != GWL_STYLE && index != GWL_EXSTYLE) return fail(ERROR_INVALID_PARAMETER);
  LONG_PTR style = 0;
  LONG_PTR extended_style = 0;
  if (DWORD error = current_backend().window_styles(window, style, extended_style); error != ERROR_SUCCESS)
    return fail(error);
  return index == GWL_STYLE ? style : extended_style;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  if (rect == nullptr) return fail(ERROR_INVALID_PARAMETER);
  RECT answer{};
  if (DWORD error = current_backend().window_rect(window, answer); error != ERROR_SUCCESS) return fail(error);
  *rect = answer;
  return TRUE;
}

HRESULT DwmGetWindowAttribute(HWND window, DWORD attribute, void* value, DWORD size) {
  if (attribute != DWMWA_CLOAKED || value == nullptr || size != sizeof(DWORD)) return E_INVALIDARG;
  bool cloaked = false;
  if (DWORD error = current_backend().window_cloaked(window, cloaked); error != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(error);
  DWORD answer = cloaked ? DWM_CLOAKED_SHELL : 0;
  std::memcpy(value, &answer, sizeof answer);
  return S_OK;
}

int GetClassNameW(HWND window, WCHAR* buffer, int max_count) {
  if (buffer == nullptr || max_count <= 0) return fail(ERROR_INVALID_PARAMETER);
  std::u16string class_name;
  if (DWORD error = current_backend().window_class(window, class_name); error != ERROR_SUCCESS) {
    buffer[0] = u'\0';
    return fail(error);
  }
  return copy_text(class_name, buffer, max_count);
}

// The window system here has no owning thread to report; a window that exists answers 1.
DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id) {
  DWORD owner = 0;
  if (DWORD error = current_backend().window_process(window, owner); error != ERROR_SUCCESS) return fail(error);
  if (process_id != nullptr) *process_id = owner;
  return 1;
}

HANDLE OpenProcess(DWORD access, BOOL inherit_handle, DWORD process_id) {
  if (process_id == 0 || (access & ~PROCESS_QUERY_LIMITED_INFORMATION) != 0) {
    last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (DWORD error = current_backend().open_process(process_id); error != ERROR_SUCCESS) {
    last_error = error;
    return nullptr;
  }
  auto* handle = new ProcessHandle{process_id};
  handles().add(handle, Kind::process);
  return handle;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, WCHAR* buffer, DWORD* size) {
  if (!handles().holds(process, Kind::process)) return fail(ERROR_INVALID_HANDLE);
  if (flags != 0 || buffer == nullptr || size == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::u16string path;
  DWORD error = current_backend().process_image_path(static_cast<ProcessHandle*>(process)->process_id, path);
  if (error != ERROR_SUCCESS) return fail(error);
  if (path.size() + 1 > *size) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = u'\0';
  *size = static_cast<DWORD>(path.size());
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handles().remove(handle, Kind::process)) return fail(ERROR_INVALID_HANDLE);
  delete static_cast<ProcessHandle*>(handle);
  return TRUE;
}

bool is_path_separator(WCHAR unit) { return unit == u'/'; }

HDC GetDC(HWND window) {
  if (current_backend().refuses(DrawingCall::get_dc)) {
    last_error = ERROR_DISPLAY_UNAVAILABLE;
    return nullptr;
  }
  auto* context = new DeviceContext{true, nullptr};
  handles().add(context, Kind::device_context);
  return reinterpret_cast<HDC>(context);
}

HDC CreateCompatibleDC(HDC dc) {
  if (dc != nullptr && device_context(dc) == nullptr) {
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (current_backend().refuses(DrawingCall::create_compatible_dc)) {
    last_error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  auto* context = new DeviceContext{false, &stock_bitmap};
  handles().add(context, Kind::device_context);
  return reinterpret_cast<HDC>(context);
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  if (device_context(dc) == nullptr) {
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  if (width <= 0 || height <= 0) {
    last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (current_backend().refuses(DrawingCall::create_compatible_bitmap)) {
    last_error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  Bitmap* made = nullptr;
  try {
    made = new Bitmap{width, height, zeroed_pixels(static_cast<std::size_t>(width) * height * 4), nullptr};
  } catch (const std::bad_alloc&) {
    last_error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  handles().add(made, Kind::bitmap);
  return reinterpret_cast<HBITMAP>(made);
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  DeviceContext* context = device_context(dc);
  Bitmap* chosen = bitmap(object);
  if (context == nullptr || context->from_get_dc || chosen == nullptr) {
    last_error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(selection_mutex);
  // A bitmap is drawn into through one memory DC at a time.
  if (chosen != &stock_bitmap && chosen->selected_into != nullptr && chosen->selected_into != context) {
    last_error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  Bitmap* previous = context->selected;
  if (previous != nullptr && previous != &stock_bitmap) previous->selected_into = nullptr;
  context->selected = chosen;
  if (chosen != &stock_bitmap) chosen->selected_into = context;
  return previous;
}

BOOL PrintWindow(HWND window, HDC dc, UINT flags) {
  DeviceContext* context = device_context(dc);
  if (context == nullptr || context->from_get_dc) return fail(ERROR_INVALID_HANDLE);
  Bitmap* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(selection_mutex);
    target = context->selected;
  }
  if (target == nullptr || target == &stock_bitmap) return fail(ERROR_INVALID_PARAMETER);
  DWORD error = current_backend().draw_window(window, target->pixels.data(), target->width, target->height);
  if (error != ERROR_SUCCESS) return fail(error);
  return TRUE;
}

int GetDIBits(HDC dc, HBITMAP bitmap_handle, UINT start_scan, UINT scan_lines, void* bits, BITMAPINFO* info,
              UINT usage) {
  Bitmap* source = bitmap(bitmap_handle);
  if (device_context(dc) == nullptr || source == nullptr || source == &stock_bitmap) return fail(ERROR_INVALID_HANDLE);
  if (bits == nullptr || info == nullptr || usage != DIB_RGB_COLORS) return fail(ERROR_INVALID_PARAMETER);
  const BITMAPINFOHEADER& header = info->bmiHeader;
  // Only the form the window capture reads: 32-bit pixels of the bitmap's own width.
  if (header.biSize < sizeof(BITMAPINFOHEADER) || header.biPlanes != 1 || header.biBitCount != 32 ||
      header.biCompression != BI_RGB || header.biWidth != source->width || header.biHeight == 0)
    return fail(ERROR_INVALID_PARAMETER);
  if (current_backend().refuses(DrawingCall::get_dibits)) return fail(ERROR_NOT_ENOUGH_MEMORY);

  const bool top_down = header.biHeight < 0;
  const long long rows = std::min<long long>(top_down ? -static_cast<long long>(header.biHeight) : header.biHeight,
                                             source->height);
  const std::size_t stride = static_cast<std::size_t>(source->width) * 4;
  auto* out = static_cast<BYTE*>(bits);
  int copied = 0;
  for (long long scan = start_scan; scan < static_cast<long long>(start_scan) + scan_lines && scan < rows; ++scan) {
    // Scan lines count from the top of a top-down picture and from the bottom of a bottom-up one.
    long long source_row = top_down ? scan : rows - 1 - scan;
    std::memcpy(out + static_cast<std::size_t>(scan - start_scan) * stride,
                source->pixels.data() + static_cast<std::size_t>(source_row) * stride, stride);
    ++copied;
  }
  if (copied == 0) return fail(ERROR_INVALID_PARAMETER);
  return copied;
}

BOOL DeleteObject(HGDIOBJ object) {
  if (object == &stock_bitmap) return TRUE;
  Bitmap* target = bitmap(object);
  if (target == nullptr) return fail(ERROR_INVALID_HANDLE);
  {
    // A bitmap still selected into a DC is not deleted.
    std::lock_guard<std::mutex> lock(selection_mutex);
    if (target->selected_into != nullptr) return fail(ERROR_INVALID_PARAMETER);
  }
  if (!handles().remove(object, Kind::bitmap)) return fail(ERROR_INVALID_HANDLE);
  if (target->pixels.capacity() > spare_pixels.capacity() && target->pixels.capacity() <= largest_spare_pixels)
    spare_pixels.swap(target->pixels);
  delete target;
  return TRUE;
}

BOOL DeleteDC(HDC dc) {
  DeviceContext* context = device_context(dc);
  if (context == nullptr || context->from_get_dc) return fail(ERROR_INVALID_HANDLE);
  if (!handles().remove(context, Kind::device_context)) return fail(ERROR_INVALID_HANDLE);
  {
    std::lock_guard<std::mutex> lock(selection_mutex);
    if (context->selected != nullptr && context->selected != &stock_bitmap) context->selected->selected_into = nullptr;
  }
  delete context;
  return TRUE;
}

int ReleaseDC(HWND window, HDC dc) {
  DeviceContext* context = device_context(dc);
  if (context == nullptr || !context->from_get_dc) return 0;
  if (!handles().remove(context, Kind::device_context)) return 0;
  delete context;
  return 1;
}

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM parameter) {
  // Only the whole virtual screen is enumerated here.
  if (dc != nullptr || clip != nullptr || callback == nullptr) return fail(ERROR_INVALID_PARAMETER);
  std::vector<std::optional<RECT>> rectangles;
  if (DWORD error = current_backend().monitors(rectangles); error != ERROR_SUCCESS) return fail(error);
  for (std::size_t index = 0; index < rectangles.size(); ++index) {
    RECT rect = rectangles[index].value_or(RECT{});
    auto monitor = reinterpret_cast<HMONITOR>(static_cast<std::uintptr_t>(index + 1));
    if (!callback(monitor, nullptr, rectangles[index] ? &rect : nullptr, parameter)) return FALSE;
  }
  return TRUE;
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD language_id, WCHAR* buffer,
                     DWORD size, void* arguments) {
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr || size == 0) {
    last_error = ERROR_INVALID_PARAMETER;
    return 0;
  }
  // An HRESULT made from a last-error code has the same text as the code.
  DWORD code = message_id;
  if ((message_id & 0xFFFF0000u) == (0x80000000u | (FACILITY_WIN32 << 16))) code = message_id & 0xFFFF;
  std::optional<std::u16string> text = current_backend().message_text(code);
  if (!text) {
    last_error = ERROR_MR_MID_NOT_FOUND;
    return 0;
  }
  if (text->size() + 1 > size) {
    last_error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::copy(text->begin(), text->end(), buffer);
  buffer[text->size()] = u'\0';
  return static_cast<DWORD>(text->size());
}

}  // namespace kelvane::win32
