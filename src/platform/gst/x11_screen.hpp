// The X server side of the screen-capture sources: one XCB connection per source, monitor and window
// geometry, pixel reads into BGRx frames and the pointer drawn over them. XCB rather than Xlib because its
// errors come back per request: Xlib's error handler is process-wide and belongs to the rest of the program.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::x11 {

struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct MonitorInfo {
  std::string name;
  ScreenRect rect;
  bool primary = false;
};

// What a frame read found: the pixels; a window that exists but shows nothing now (unmapped, or resized
// between two requests); a target that no longer exists; or another failure (text in `error`).
enum class GrabOutcome { ok, unreadable, gone, failed };

// How a window's pixels are read: from the window's own contents (kept off-screen for us by the
// compositing extension, so windows above it do not show), or from what the screen shows where it lies.
enum class WindowReadMode { contents, screen };

class ScreenConnection {
 public:
  // Connects to `display_name`, or to $DISPLAY when it is empty. On failure returns nothing and says why.
  static std::unique_ptr<ScreenConnection> open(const std::string& display_name, std::string& error);
  ~ScreenConnection();
  ScreenConnection(const ScreenConnection&) = delete;
  ScreenConnection& operator=(const ScreenConnection&) = delete;

  const std::string& display_name() const { return display_name_; }
  ScreenRect root_rect() const;

  // The screen's monitors in the server's order (the order "monitor-index" counts in). A server without
  // monitor information reports the whole screen as one monitor.
  std::vector<MonitorInfo> monitors();

  // The window's rectangle (origin in root coordinates), or nothing when the id names no window.
  std::optional<ScreenRect> window_rect(uint32_t window);
  // Asks the server to keep the window's contents off-screen for us; harmless when it cannot.
  void keep_window_contents(uint32_t window);

  // Reads `rect` of the screen into `dest` (BGRx rows of `stride` bytes). Parts outside the screen are black.
  GrabOutcome grab_screen(const ScreenRect& rect, uint8_t* dest, int stride, std::string& error);
  // Reads the whole window (size `width` x `height`) into `dest`.
  GrabOutcome grab_window(uint32_t window, WindowReadMode mode, int width, int height, uint8_t* dest, int stride,
                          std::string& error);
  // Draws the pointer over a frame whose top-left corner lies at `frame_origin` in root coordinates.
  void draw_cursor(int frame_origin_x, int frame_origin_y, uint8_t* dest, int width, int height, int stride);

 private:
  ScreenConnection() = default;
  GrabOutcome read_drawable(uint32_t drawable, int x, int y, int width, int height, uint8_t* dest, int stride,
                            std::string& error);
  bool ensure_shm(size_t bytes);
  void release_shm();

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  std::string display_name_;
  bool has_randr_monitors_ = false;
  bool has_composite_ = false;
  bool has_xfixes_ = false;
  bool has_shm_ = false;
  uint32_t shm_segment_ = 0;
  int shm_id_ = -1;
  uint8_t* shm_data_ = nullptr;
  size_t shm_size_ = 0;
};

}  // namespace kelvane::x11
