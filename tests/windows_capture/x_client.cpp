/*
 * Creates windows on a real X server and sets the properties that describe them, so tests can
 * stage any desktop they need. Each call issues Xlib requests on one connection, opened from
 * DISPLAY. These requests may wait in Xlib's buffer, so sync has to be called before code on
 * another connection looks at the result. Window contents are backgrounds that the server paints
 * by itself, so no event loop is needed to draw them. The windows belong to the connection and
 * disappear when it closes.
 */
#include "x_client.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvane::testing {

// A null name makes Xlib read DISPLAY, so the variable must name the wanted server before this
// object is built. Throwing here means the destructor never runs with a null display.
XClient::XClient() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) throw std::runtime_error("test X client: cannot open display");
}

XClient::~XClient() { XCloseDisplay(display_); }

Window XClient::root() const { return DefaultRootWindow(display_); }

// False tells the server to create the atom if it doesn't exist yet, so property names need no
// registration beforehand.
unsigned long XClient::atom(const char* name) { return XInternAtom(display_, name, False); }

// Packs the colour as red, green, blue from the high byte down: 220, 30, 30 becomes 0xDC1E1E.
unsigned long XClient::pixel(Rgb colour) const {
  // The servers the tests start have a 24-bit TrueColor default visual.
  return (static_cast<unsigned long>(colour.red) << 16) | (static_cast<unsigned long>(colour.green) << 8) |
         static_cast<unsigned long>(colour.blue);
}

// The border width is 0, so the given position and size are exactly those of the content. Passing
// false for mapped lets a caller finish the window before it appears.
Window XClient::window(int x, int y, int width, int height, Rgb colour, bool mapped) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = pixel(colour);
  Window made = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                              CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
  if (mapped) map(made);
  return made;
}

// The parent's own background forms the top-left quarter and three child windows cover the rest.
// They are children of the parent, not of the root, so they don't count as top-level windows.
Window XClient::quartered(int x, int y, int width, int height, Rgb top_left, Rgb top_right, Rgb bottom_left,
                          Rgb bottom_right) {
  Window parent = window(x, y, width, height, top_left, false);
  const int half_width = width / 2;
  const int half_height = height / 2;
  struct Quarter {
    int x, y, width, height;
    Rgb colour;
  };
  // The right and bottom quarters take the remainder, so an odd size leaves no gap: a width of 333
  // splits into 166 and 167.
  for (const Quarter& quarter : {Quarter{half_width, 0, width - half_width, half_height, top_right},
                                 Quarter{0, half_height, half_width, height - half_height, bottom_left},
                                 Quarter{half_width, half_height, width - half_width, height - half_height,
                                         bottom_right}}) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel(quarter.colour);
    Window child = XCreateWindow(display_, parent, quarter.x, quarter.y, static_cast<unsigned>(quarter.width),
                                 static_cast<unsigned>(quarter.height), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWBackPixel, &attributes);
    XMapWindow(display_, child);
  }
  // Mapped last, so the window appears with its quarters already in place.
  map(parent);
  return parent;
}

// Gives BGRA bytes, row by row, with the fourth byte left at 0. The result depends only on the
// size and the seed, so a test can recompute what a noise window shows.
std::vector<unsigned char> noise_pixels(int width, int height, unsigned seed) {
  std::vector<unsigned char> out(static_cast<std::size_t>(width) * height * 4, 0);
  unsigned state = seed * 2654435761u + 1;
  for (std::size_t pixel = 0; pixel < static_cast<std::size_t>(width) * height; ++pixel) {
    // Unsigned overflow wraps by definition, so the sequence is repeatable. The lowest byte of the
    // state is not used, because the low bits of such a generator repeat after short periods.
    state = state * 1664525u + 1013904223u;
    out[pixel * 4 + 0] = static_cast<unsigned char>(state >> 8);
    out[pixel * 4 + 1] = static_cast<unsigned char>(state >> 16);
    out[pixel * 4 + 2] = static_cast<unsigned char>(state >> 24);
  }
  return out;
}

Window XClient::noise(int x, int y, int width, int height, unsigned seed) {
  // Left unmapped until its background is ready, so the black placeholder is never shown.
  Window made = window(x, y, width, height, Rgb{0, 0, 0}, false);
  const int depth = DefaultDepth(display_, DefaultScreen(display_));
  Pixmap picture = XCreatePixmap(display_, made, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                 static_cast<unsigned>(depth));
  XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)),
                               static_cast<unsigned>(depth), ZPixmap, 0, nullptr, static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  // Allocated only now because Xlib works out bytes_per_line when it creates the image. It has to
  // come from malloc, since XDestroyImage below frees it together with the image.
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * height));
  const std::vector<unsigned char> bgra = noise_pixels(width, height, seed);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      const unsigned char* at = bgra.data() + (static_cast<std::size_t>(row) * width + column) * 4;
      // XPutPixel stores the value in the image's own byte order and layout, so this loop needs to
      // know neither.
      XPutPixel(image, column, row, (static_cast<unsigned long>(at[2]) << 16) | (at[1] << 8) | at[0]);
    }
  }
  GC gc = XCreateGC(display_, picture, 0, nullptr);
  XPutImage(display_, picture, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(display_, gc);
  XDestroyImage(image);
  XSetWindowBackgroundPixmap(display_, made, picture);
  // This gives up only the client's name for the pixmap. The server keeps the contents as long as
  // the window's background needs them.
  XFreePixmap(display_, picture);
  map(made);
  XClearWindow(display_, made);
  return made;
}

Window XClient::input_only(int x, int y, int width, int height) {
  XSetWindowAttributes attributes{};
  // An input-only window must have depth 0 and border width 0, or the server refuses it with
  // BadMatch. The value mask is 0, so the attributes are ignored.
  Window made = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                              0, InputOnly, CopyFromParent, 0, &attributes);
  map(made);
  return made;
}

Window XClient::override_redirect(int x, int y, int width, int height, Rgb colour) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = pixel(colour);
  // Takes effect only because CWOverrideRedirect is in the mask below.
  attributes.override_redirect = True;
  Window made = XCreateWindow(display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                              CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect,
                              &attributes);
  map(made);
  return made;
}

void XClient::utf8_title(Window window, const std::string& text) {
  XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Writes WM_NAME with type STRING, which means Latin-1, and leaves _NET_WM_NAME unset.
void XClient::latin1_title(Window window, const std::string& latin1_bytes) {
  XChangeProperty(display_, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(latin1_bytes.data()), static_cast<int>(latin1_bytes.size()));
}

// With format 32, Xlib reads an array of C longs even where a long has 64 bits, which is why the
// values are unsigned long. The length counts elements, not bytes.
void XClient::cardinals(Window window, const char* property, const std::vector<unsigned long>& values) {
  XChangeProperty(display_, window, atom(property), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void XClient::atoms(Window window, const char* property, const std::vector<std::string>& names) {
  std::vector<Atom> values;
  for (const std::string& name : names) values.push_back(atom(name.c_str()));
  XChangeProperty(display_, window, atom(property), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

// The order of the values is kept, which matters for stacking lists.
void XClient::windows(Window window, const char* property, const std::vector<Window>& values) {
  XChangeProperty(display_, window, atom(property), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void XClient::text(Window window, const char* property, const std::string& bytes) {
  XChangeProperty(display_, window, atom(property), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

void XClient::class_hint(Window window, const std::string& instance, const std::string& class_name) {
  // WM_CLASS holds two strings, each ended by a zero byte, and both zeros count in the length:
  // "game" and "Game" take 10 bytes.
  std::string bytes = instance + '\0' + class_name + '\0';
  XChangeProperty(display_, window, XA_WM_CLASS, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
}

void XClient::map(Window window) { XMapWindow(display_, window); }
void XClient::raise(Window window) { XRaiseWindow(display_, window); }
void XClient::unmap(Window window) { XUnmapWindow(display_, window); }
void XClient::move_resize(Window window, int x, int y, int width, int height) {
  XMoveResizeWindow(display_, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
}
void XClient::destroy(Window window) { XDestroyWindow(display_, window); }
// Sends what is buffered and waits until the server has processed it. False keeps any events that
// have arrived in the queue.
void XClient::sync() { XSync(display_, False); }

}  // namespace kelvane::testing
