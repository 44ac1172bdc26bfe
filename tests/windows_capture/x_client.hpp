// A test's own X client: makes top-level windows with the properties the window list reads, painted in
// solid colours by the server itself (window backgrounds), so no drawing loop is needed.
#pragma once

#include <string>
#include <vector>

#include "test_pictures.hpp"

// Xlib's own header defines macros (Status, True, ...) that clash with ours, so only its names are declared.
struct _XDisplay;

namespace kelvane::testing {

using Window = unsigned long;  // an X window id

// Pseudo-random pixels from `seed`: 4 bytes a pixel (blue, green, red, unused), top-down rows.
std::vector<unsigned char> noise_pixels(int width, int height, unsigned seed);

class XClient {
 public:
  // Connects to the display DISPLAY names; throws when there is none.
  XClient();
  ~XClient();
  XClient(const XClient&) = delete;

  _XDisplay* display() const { return display_; }
  Window root() const;

  // A top-level window in one colour; mapped unless told otherwise.
  Window window(int x, int y, int width, int height, Rgb colour, bool mapped = true);
  // The same, split into four quadrants: top-left, top-right, bottom-left, bottom-right.
  Window quartered(int x, int y, int width, int height, Rgb top_left, Rgb top_right, Rgb bottom_left,
                   Rgb bottom_right);
  // A window whose background is the picture `noise_pixels` gives for the same size and seed.
  Window noise(int x, int y, int width, int height, unsigned seed);
  Window input_only(int x, int y, int width, int height);
  Window override_redirect(int x, int y, int width, int height, Rgb colour);

  void utf8_title(Window window, const std::string& text);              // _NET_WM_NAME
  void latin1_title(Window window, const std::string& latin1_bytes);     // WM_NAME as STRING
  void cardinals(Window window, const char* property, const std::vector<unsigned long>& values);
  void atoms(Window window, const char* property, const std::vector<std::string>& names);
  void windows(Window window, const char* property, const std::vector<Window>& values);
  void text(Window window, const char* property, const std::string& bytes);  // type STRING
  void class_hint(Window window, const std::string& instance, const std::string& class_name);

  void map(Window window);
  void raise(Window window);
  void unmap(Window window);
  void move_resize(Window window, int x, int y, int width, int height);
  void destroy(Window window);
  // Waits until the server has handled everything sent.
  void sync();

 private:
  unsigned long atom(const char* name);
  unsigned long pixel(Rgb colour) const;

  _XDisplay* display_;
};

}  // namespace kelvane::testing
