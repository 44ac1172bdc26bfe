// What a window system gives the Win32-shaped calls. The calls themselves (win32.cpp) keep the conventions:
// buffers cut to their count, last-error codes, device contexts and bitmaps in memory; a backend only answers
// questions about windows, processes, pictures and monitors. Every method may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/win32/win32.hpp"

namespace kelvane::win32 {

// The drawing calls a backend may refuse, in the order the window capture makes them.
enum class DrawingCall { get_dc, create_compatible_dc, create_compatible_bitmap, get_dibits };

class Backend {
 public:
  virtual ~Backend() = default;

  // The top-level windows, top-most first. An error code when the window system cannot be reached.
  virtual DWORD top_level_windows(std::vector<HWND>& windows) = 0;

  // While EnumWindows calls back about `windows`, the window questions of its thread about them may be
  // answered from one look at them all taken here; every other question, and every one after forget_windows,
  // is answered afresh. Calls nest: forget_windows ends the innermost.
  virtual void remember_windows(const std::vector<HWND>& windows) {}
  virtual void forget_windows() {}

  // Each window question answers ERROR_SUCCESS or the reason it could not be answered (a window that is gone
  // answers ERROR_INVALID_WINDOW_HANDLE).
  virtual bool window_visible(HWND window) = 0;
  virtual DWORD window_text(HWND window, std::u16string& text) = 0;
  virtual DWORD window_styles(HWND window, LONG_PTR& style, LONG_PTR& extended_style) = 0;
  virtual DWORD window_rect(HWND window, RECT& rect) = 0;
  virtual DWORD window_cloaked(HWND window, bool& cloaked) = 0;
  virtual DWORD window_class(HWND window, std::u16string& class_name) = 0;
  // 0 when the window names no process of this machine.
  virtual DWORD window_process(HWND window, DWORD& process_id) = 0;

  // Whether the process may be opened for querying, and its executable's full path.
  virtual DWORD open_process(DWORD process_id) = 0;
  virtual DWORD process_image_path(DWORD process_id, std::u16string& path) = 0;

  // Draws the window's content into a top-down picture of 4-byte pixels (blue, green, red, unused) of
  // `width` x `height`, from its top-left corner; what the window does not cover stays as it was.
  virtual DWORD draw_window(HWND window, BYTE* pixels, int width, int height) = 0;
  virtual bool refuses(DrawingCall call) { return false; }

  // The monitors' rectangles on the virtual screen in the system's order (an empty entry stands for a
  // monitor reported without a rectangle). An error code when the window system cannot be reached.
  virtual DWORD monitors(std::vector<std::optional<RECT>>& rectangles) = 0;

  // The system's text for a last-error code, with the line end the system puts after it.
  virtual std::optional<std::u16string> message_text(DWORD code) = 0;
};

// The backend the calls go to: the installed one, else the X11 backend (made on first use).
Backend& current_backend();

// Sends every call to `backend` until it is replaced; nullptr restores the X11 backend. Gives the previous
// installed backend. Install before any call runs and keep the backend alive while one may.
Backend* install_backend(Backend* backend);

// The device contexts, bitmaps and process handles made and not yet released, for leak checks.
struct LiveObjects {
  int device_contexts = 0;
  int bitmaps = 0;
  int process_handles = 0;
  bool operator==(const LiveObjects&) const = default;
};
LiveObjects live_objects();

}  // namespace kelvane::win32
