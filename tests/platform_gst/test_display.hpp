// The test's own client of a private X server: solid-coloured windows it places, moves, resizes and
// destroys, and the pointer it moves, so that the capture sources have known pixels to read.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

namespace kelvane::testing {

class TestDisplay {
 public:
  explicit TestDisplay(const std::string& display);
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;

  // A mapped window filled with `rgb` (0xRRGGBB) by the server itself; returns its id.
  uint32_t create_window(int x, int y, int width, int height, uint32_t rgb);
  void move_resize(uint32_t window, int x, int y, int width, int height);
  void raise(uint32_t window);
  void unmap(uint32_t window);
  void destroy(uint32_t window);
  void warp_pointer(int x, int y);
  // Waits until the server has done everything asked so far.
  void sync();

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace kelvane::testing
