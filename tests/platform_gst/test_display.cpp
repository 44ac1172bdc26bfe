/*
 * Every call goes out on one XCB connection held from constructor to destructor, with new windows
 * placed under the root of the display's default screen. XCB only queues requests, so each method
 * that changes a window or the pointer ends in sync(), and the change has been carried out before
 * the caller looks at pixels. Window ids come from create_window and are passed back to the other
 * methods unchecked.
 */
#include "test_display.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kelvane::testing {

TestDisplay::TestDisplay(const std::string& display) {
  int screen_number = 0;
  connection_ = xcb_connect(display.c_str(), &screen_number);
  // xcb_connect returns a connection object even when it fails, so only this check reveals the
  // failure.
  if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot connect to X display " + display);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  screen_ = screens.data;
}

TestDisplay::~TestDisplay() { xcb_disconnect(connection_); }

uint32_t TestDisplay::create_window(int x, int y, int width, int height, uint32_t rgb) {
  uint32_t window = xcb_generate_id(connection_);
  // Override-redirect: placed exactly where asked, whatever a window manager would do.
  const uint32_t values[] = {rgb, 1};
  // The values must follow the order of the mask bits, background pixel before override-redirect.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen_->root, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                    values);
  xcb_map_window(connection_, window);
  sync();
  return window;
}

void TestDisplay::move_resize(uint32_t window, int x, int y, int width, int height) {
  // A negative coordinate keeps its two's complement bits here, which the server reads as signed.
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(width),
                             static_cast<uint32_t>(height)};
  xcb_configure_window(connection_, window,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                       values);
  sync();
}

void TestDisplay::raise(uint32_t window) {
  const uint32_t values[] = {XCB_STACK_MODE_ABOVE};
  xcb_configure_window(connection_, window, XCB_CONFIG_WINDOW_STACK_MODE, values);
  sync();
}

void TestDisplay::unmap(uint32_t window) {
  xcb_unmap_window(connection_, window);
  sync();
}

void TestDisplay::destroy(uint32_t window) {
  xcb_destroy_window(connection_, window);
  sync();
}

void TestDisplay::warp_pointer(int x, int y) {
  xcb_warp_pointer(connection_, XCB_NONE, screen_->root, 0, 0, 0, 0, static_cast<int16_t>(x), static_cast<int16_t>(y));
  sync();
}

// The server handles a client's requests in order, so this reply cannot arrive before the earlier
// ones are done.
void TestDisplay::sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

}  // namespace kelvane::testing
