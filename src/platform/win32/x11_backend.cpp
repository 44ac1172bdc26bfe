// Windows, pictures and monitors of an X server, answered in the terms of the Win32-shaped calls:
//  - the top-level windows are the window manager's clients (its stacking list, else its client list in
//    stacking order) or, with no window manager, the root's mapped children; top-most first;
//  - a window is visible when it is viewable and not minimised, and cloaked when it is hidden or on another
//    desktop; its title is _NET_WM_NAME or WM_NAME, its class the class part of WM_CLASS, its process
//    _NET_WM_PID (when the window was made on this machine);
//  - pop-ups, utility and similar windows and those kept off the taskbar count as tool windows; an input-only
//    window has no picture of its own;
//  - the picture is the window's off-screen content through Composite where the server offers it, else what
//    the screen shows of it;
//  - the monitors are those of RandR, or the whole screen where the server has no RandR monitors at all.
#include "platform/win32/x11_backend.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/win32/linux_processes.hpp"
#include "platform/win32/utf8_text.hpp"
#include "platform/win32/x11_connection.hpp"
#include "platform/win32/x11_shared_picture.hpp"

namespace kelvane::win32 {
namespace {

using x11::AtomName;
using x11::Connection;
using x11::Session;

constexpr long largest_property_units = 1 << 20;
constexpr int largest_tree_depth = 64;
constexpr long wm_state_iconic = 3;
constexpr unsigned long all_desktops = 0xFFFFFFFF;

// XIDs are 29-bit values; a handle beyond that names no window.
bool as_window(HWND handle, Window& window) {
  auto value = reinterpret_cast<std::uintptr_t>(handle);
  if (value == 0 || value > 0x1FFFFFFF) return false;
  window = static_cast<Window>(value);
  return true;
}

HWND as_handle(Window window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;                // format 8
  std::vector<unsigned long> items;  // format 32 (Xlib hands these out as longs)
};

// False when the window does not exist; a missing property reads as type None.
bool read_property(Session& session, Window window, Atom name, Property& property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  int status = XGetWindowProperty(session.display(), window, name, 0, largest_property_units, False,
                                  AnyPropertyType, &type, &format, &count, &remaining, &data);
  if (status != Success) return false;
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  property = Property{};
  property.type = type;
  property.format = format;
  if (data == nullptr) return true;
  if (format == 8) {
    property.bytes.assign(reinterpret_cast<const char*>(data), count);
  } else if (format == 32) {
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    property.items.assign(items, items + count);
  }
  return true;
}

bool contains(const Property& property, Atom atom) {
  return std::find(property.items.begin(), property.items.end(), atom) != property.items.end();
}

bool read_attributes(Session& session, Window window, XWindowAttributes& attributes) {
  return XGetWindowAttributes(session.display(), window, &attributes) != 0;
}

DWORD lost_or(Session& session, DWORD code) { return session.broken() ? ERROR_DISPLAY_CONNECTION_LOST : code; }

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string_view short_host(std::string_view name) { return name.substr(0, name.find('.')); }

// The window system's text of a title property, whatever its encoding.
std::u16string title_text(Session& session, Window window, const Property& property) {
  if (property.type == session.atom(AtomName::utf8_string)) return utf16_from_utf8(property.bytes);
  if (property.type == XA_STRING) return utf16_from_latin1(property.bytes);
  // COMPOUND_TEXT and other encodings: let Xlib turn them into UTF-8.
  XTextProperty text{};
  text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(property.bytes.data()));
  text.encoding = property.type;
  text.format = 8;
  text.nitems = property.bytes.size();
  char** list = nullptr;
  int count = 0;
  std::u16string answer;
  if (Xutf8TextPropertyToTextList(session.display(), &text, &list, &count) >= Success && list != nullptr) {
    for (int index = 0; index < count; ++index) answer += utf16_from_utf8(list[index]);
    XFreeStringList(list);
  } else {
    answer = utf16_from_latin1(property.bytes);
  }
  return answer;
}

// Copies an X picture into 4-byte pixels (blue, green, red, unused) at `left`, `top` of the target.
void copy_picture(XImage* image, const Visual* visual, BYTE* pixels, int width, int height, int left, int top) {
  const int columns = std::min(image->width, width - left);
  const int rows = std::min(image->height, height - top);
  if (columns <= 0 || rows <= 0) return;
  const unsigned long red_mask = visual->red_mask;
  const unsigned long green_mask = visual->green_mask;
  const unsigned long blue_mask = visual->blue_mask;
  const bool plain = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && red_mask == 0xFF0000 &&
                     green_mask == 0x00FF00 && blue_mask == 0x0000FF;
  for (int row = 0; row < rows; ++row) {
    BYTE* out = pixels + (static_cast<std::size_t>(top + row) * width + left) * 4;
    if (plain) {
      std::memcpy(out, image->data + static_cast<std::size_t>(row) * image->bytes_per_line,
                  static_cast<std::size_t>(columns) * 4);
      continue;
    }
    for (int column = 0; column < columns; ++column) {
      unsigned long pixel = XGetPixel(image, column, row);
      auto channel = [pixel](unsigned long mask) -> BYTE {
        if (mask == 0) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long maximum = mask >> shift;
        return static_cast<BYTE>(((pixel & mask) >> shift) * 255 / maximum);
      };
      out[column * 4 + 0] = channel(blue_mask);
      out[column * 4 + 1] = channel(green_mask);
      out[column * 4 + 2] = channel(red_mask);
      out[column * 4 + 3] = 0;
    }
  }
}

int destroy_image(XImage* image) { return XDestroyImage(image); }

using ImagePointer = std::unique_ptr<XImage, int (*)(XImage*)>;

ImagePointer no_image() { return ImagePointer(nullptr, destroy_image); }

// The rectangle of `drawable` through shared memory where the server allows it, else through the socket.
ImagePointer read_picture(Session& session, Connection& connection, Drawable drawable,
                          const XWindowAttributes& attributes, int x, int y, unsigned width, unsigned height) {
  if (XImage* shared = x11::shared_picture(session, connection, drawable, attributes.visual, attributes.depth, x, y,
                                           width, height))
    return ImagePointer(shared, x11::destroy_shared_picture);
  ImagePointer image(XGetImage(session.display(), drawable, x, y, width, height, AllPlanes, ZPixmap), destroy_image);
  return image;
}

// The window's own content, obscured parts included, from the picture Composite keeps of it.
ImagePointer composited_picture(Session& session, Connection& connection, Window window,
                                const XWindowAttributes& attributes) {
  Display* display = session.display();
  // One window's off-screen picture at a time, whichever connection asks, until the server has let go of it:
  // the server builds them one by one anyway, and several at once would only have it hold (and on some
  // servers fault in afresh each time) a full-size picture per window.
  static std::mutex one_picture_at_a_time;
  std::lock_guard<std::mutex> picture_lock(one_picture_at_a_time);
  session.clear_error();
  XCompositeRedirectWindow(display, window, CompositeRedirectAutomatic);
  Pixmap pixmap = XCompositeNameWindowPixmap(display, window);
  // A failed redirection leaves no picture to name and none to read; its error is taken below. The named
  // picture includes the border.
  ImagePointer image = read_picture(session, connection, pixmap, attributes, attributes.border_width,
                                    attributes.border_width, static_cast<unsigned>(attributes.width),
                                    static_cast<unsigned>(attributes.height));
  XFreePixmap(display, pixmap);
  XCompositeUnredirectWindow(display, window, CompositeRedirectAutomatic);
  if (session.take_error() != 0) image.reset();
  return image;
}

class X11Backend final : public Backend {
 public:
  DWORD top_level_windows(std::vector<HWND>& windows) override {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Connection> connection = x11::current_connection(error);
    if (!connection) return error;
    Session session(*connection);
    Window root = session.root();

    std::vector<Window> stacking;  // the root's children, bottom-most first
    if (!query_children(session, root, stacking)) return lost_or(session, ERROR_DISPLAY_CONNECTION_LOST);

    Property clients;
    if (read_property(session, root, session.atom(AtomName::net_client_list_stacking), clients) &&
        clients.format == 32 && !clients.items.empty()) {
      for (auto at = clients.items.rbegin(); at != clients.items.rend(); ++at) windows.push_back(as_handle(*at));
      return ERROR_SUCCESS;
    }
    if (read_property(session, root, session.atom(AtomName::net_client_list), clients) && clients.format == 32 &&
        !clients.items.empty()) {
      // The plain client list is in mapping order: order it by where each client's frame stands.
      std::vector<std::pair<std::ptrdiff_t, Window>> placed;
      for (unsigned long client : clients.items) {
        Window frame = root_child(session, root, client);
        auto at = std::find(stacking.begin(), stacking.end(), frame);
        if (at == stacking.end()) continue;  // gone since the list was written
        placed.emplace_back(at - stacking.begin(), client);
      }
      std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (const auto& [position, client] : placed) windows.push_back(as_handle(client));
      return ERROR_SUCCESS;
    }
    for (auto at = stacking.rbegin(); at != stacking.rend(); ++at) {
      XWindowAttributes attributes{};
      if (read_attributes(session, *at, attributes) && attributes.map_state != IsUnmapped)
        windows.push_back(as_handle(*at));
    }
    if (session.broken()) return ERROR_DISPLAY_CONNECTION_LOST;
    return ERROR_SUCCESS;
  }

  bool window_visible(HWND handle) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (begin(handle, window, connection) != ERROR_SUCCESS) return false;
    Session session(*connection);
    XWindowAttributes attributes{};
    if (!read_attributes(session, window, attributes) || attributes.map_state != IsViewable) return false;
    Property state;
    if (!read_property(session, window, session.atom(AtomName::wm_state), state)) return false;
    return state.items.empty() || static_cast<long>(state.items[0]) != wm_state_iconic;
  }

  DWORD window_text(HWND handle, std::u16string& text) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    Property name;
    if (!read_property(session, window, session.atom(AtomName::net_wm_name), name))
      return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    if (name.format != 8 || name.bytes.empty()) {
      if (!read_property(session, window, XA_WM_NAME, name)) return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    }
    text = name.format == 8 ? title_text(session, window, name) : std::u16string();
    return ERROR_SUCCESS;
  }

  DWORD window_styles(HWND handle, LONG_PTR& style, LONG_PTR& extended_style) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    XWindowAttributes attributes{};
    if (!read_attributes(session, window, attributes)) return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    // A top-level window is never a child here.
    style = attributes.map_state != IsUnmapped ? WS_VISIBLE : 0;
    extended_style = 0;
    if (attributes.c_class == InputOnly) extended_style |= WS_EX_NOREDIRECTIONBITMAP;
    if (attributes.override_redirect || is_tool_window(session, window)) extended_style |= WS_EX_TOOLWINDOW;
    return lost_or(session, ERROR_SUCCESS);
  }

  DWORD window_rect(HWND handle, RECT& rect) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    XWindowAttributes attributes{};
    int x = 0;
    int y = 0;
    Window child = None;
    if (!read_attributes(session, window, attributes) ||
        !XTranslateCoordinates(session.display(), window, session.root(), 0, 0, &x, &y, &child))
      return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    rect = RECT{x, y, x + attributes.width, y + attributes.height};
    return ERROR_SUCCESS;
  }

  DWORD window_cloaked(HWND handle, bool& cloaked) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    Property state;
    Property desktop;
    Property current;
    if (!read_property(session, window, session.atom(AtomName::net_wm_state), state) ||
        !read_property(session, window, session.atom(AtomName::net_wm_desktop), desktop) ||
        !read_property(session, session.root(), session.atom(AtomName::net_current_desktop), current))
      return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    const bool hidden = contains(state, session.atom(AtomName::net_wm_state_hidden));
    const bool elsewhere = !desktop.items.empty() && !current.items.empty() &&
                           (desktop.items[0] & 0xFFFFFFFF) != all_desktops && desktop.items[0] != current.items[0];
    cloaked = hidden || elsewhere;
    return ERROR_SUCCESS;
  }

  DWORD window_class(HWND handle, std::u16string& class_name) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    Property names;
    if (!read_property(session, window, XA_WM_CLASS, names)) return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    // WM_CLASS holds the instance name, then the class name, each ending in a zero byte.
    std::string_view bytes = names.bytes;
    std::size_t end_of_instance = bytes.find('\0');
    class_name.clear();
    if (end_of_instance == std::string_view::npos) return ERROR_SUCCESS;
    std::string_view second = bytes.substr(end_of_instance + 1);
    class_name = utf16_from_latin1(second.substr(0, second.find('\0')));
    return ERROR_SUCCESS;
  }

  DWORD window_process(HWND handle, DWORD& process_id) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    Property pid;
    Property machine;
    if (!read_property(session, window, session.atom(AtomName::net_wm_pid), pid) ||
        !read_property(session, window, session.atom(AtomName::wm_client_machine), machine))
      return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
    process_id = 0;
    if (pid.format != 32 || pid.items.empty()) return ERROR_SUCCESS;
    // A process id is only meaningful on the machine that made the window.
    if (!machine.bytes.empty()) {
      std::string_view theirs(machine.bytes.c_str());
      std::string ours = host_name();
      if (theirs != ours && short_host(theirs) != short_host(ours)) return ERROR_SUCCESS;
    }
    process_id = static_cast<DWORD>(pid.items[0] & 0xFFFFFFFF);
    return ERROR_SUCCESS;
  }

  DWORD open_process(DWORD process_id) override { return linux_open_process(process_id); }

  DWORD process_image_path(DWORD process_id, std::u16string& path) override {
    return linux_process_image_path(process_id, path);
  }

  DWORD draw_window(HWND handle, BYTE* pixels, int width, int height) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    ImagePointer image = no_image();
    XWindowAttributes attributes{};
    int left = 0;
    int top = 0;
    {
      Session session(*connection);
      if (!read_attributes(session, window, attributes)) return lost_or(session, ERROR_INVALID_WINDOW_HANDLE);
      // Only a window on the screen has a picture: the server keeps none of an unmapped one.
      if (attributes.c_class == InputOnly || attributes.map_state != IsViewable) return ERROR_INVALID_PARAMETER;
      if (connection->has_composite()) image = composited_picture(session, *connection, window, attributes);
      if (!image) image = on_screen_picture(session, *connection, window, attributes, left, top);
      if (!image) return lost_or(session, ERROR_INVALID_PARAMETER);
    }
    // The copy needs no server, so other captures may use the connection meanwhile.
    copy_picture(image.get(), attributes.visual, pixels, width, height, left, top);
    return ERROR_SUCCESS;
  }

  DWORD monitors(std::vector<std::optional<RECT>>& rectangles) override {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Connection> connection = x11::current_connection(error);
    if (!connection) return error;
    Session session(*connection);
    if (connection->has_monitors()) {
      int count = 0;
      XRRMonitorInfo* found = XRRGetMonitors(session.display(), session.root(), True, &count);
      if (found != nullptr) {
        for (int index = 0; index < count; ++index) {
          const XRRMonitorInfo& monitor = found[index];
          rectangles.push_back(RECT{monitor.x, monitor.y, monitor.x + monitor.width, monitor.y + monitor.height});
        }
        XRRFreeMonitors(found);
        return ERROR_SUCCESS;
      }
    }
    if (session.broken()) return ERROR_DISPLAY_CONNECTION_LOST;
    Screen* screen = DefaultScreenOfDisplay(session.display());
    rectangles.push_back(RECT{0, 0, WidthOfScreen(screen), HeightOfScreen(screen)});
    return ERROR_SUCCESS;
  }

  std::optional<std::u16string> message_text(DWORD code) override {
    switch (code) {
      case ERROR_ACCESS_DENIED:
        return u"Access denied.\r\n";
      case ERROR_NOT_ENOUGH_MEMORY:
        return u"Not enough memory.\r\n";
      case ERROR_INVALID_PARAMETER:
        return u"Invalid parameter.\r\n";
      case ERROR_INSUFFICIENT_BUFFER:
        return u"The buffer is too small.\r\n";
      case ERROR_INVALID_WINDOW_HANDLE:
        return u"Invalid window handle.\r\n";
      case ERROR_DISPLAY_UNAVAILABLE:
        return u"Cannot open display.\r\n";
      case ERROR_DISPLAY_CONNECTION_LOST:
        return u"The connection to the X server was lost.\r\n";
      default:
        return std::nullopt;
    }
  }

 private:
  // The connection for a call about one window, or the reason there is none.
  static DWORD begin(HWND handle, Window& window, std::shared_ptr<Connection>& connection) {
    if (!as_window(handle, window)) return ERROR_INVALID_WINDOW_HANDLE;
    DWORD error = ERROR_SUCCESS;
    connection = x11::current_connection(error);
    return connection ? ERROR_SUCCESS : error;
  }

  static bool query_children(Session& session, Window window, std::vector<Window>& children) {
    Window root = None;
    Window parent = None;
    Window* list = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(session.display(), window, &root, &parent, &list, &count)) return false;
    children.assign(list, list + count);
    if (list != nullptr) XFree(list);
    return true;
  }

  // The child of the root that holds `window` (its frame under a reparenting window manager).
  static Window root_child(Session& session, Window root, Window window) {
    for (int depth = 0; depth < largest_tree_depth; ++depth) {
      Window tree_root = None;
      Window parent = None;
      Window* list = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(session.display(), window, &tree_root, &parent, &list, &count)) return None;
      if (list != nullptr) XFree(list);
      if (parent == root || parent == None) return window;
      window = parent;
    }
    return None;
  }

  static bool is_tool_window(Session& session, Window window) {
    Property types;
    Property state;
    read_property(session, window, session.atom(AtomName::net_wm_window_type), types);
    read_property(session, window, session.atom(AtomName::net_wm_state), state);
    if (contains(state, session.atom(AtomName::net_wm_state_skip_taskbar))) return true;
    for (AtomName tool : {AtomName::net_wm_window_type_utility, AtomName::net_wm_window_type_toolbar,
                          AtomName::net_wm_window_type_menu, AtomName::net_wm_window_type_dock,
                          AtomName::net_wm_window_type_desktop, AtomName::net_wm_window_type_splash,
                          AtomName::net_wm_window_type_notification, AtomName::net_wm_window_type_dropdown_menu,
                          AtomName::net_wm_window_type_popup_menu, AtomName::net_wm_window_type_tooltip,
                          AtomName::net_wm_window_type_combo, AtomName::net_wm_window_type_dnd}) {
      if (contains(types, session.atom(tool))) return true;
    }
    return false;
  }

  // What the screen shows of the window: the part of it that lies on the screen, placed where it belongs in
  // the window's picture.
  static ImagePointer on_screen_picture(Session& session, Connection& connection, Window window,
                                        const XWindowAttributes& attributes, int& left, int& top) {
    int x = 0;
    int y = 0;
    Window child = None;
    if (!XTranslateCoordinates(session.display(), window, session.root(), 0, 0, &x, &y, &child)) return no_image();
    Screen* screen = DefaultScreenOfDisplay(session.display());
    const int first_column = std::max(0, -x);
    const int first_row = std::max(0, -y);
    const int last_column = std::min(attributes.width, WidthOfScreen(screen) - x);
    const int last_row = std::min(attributes.height, HeightOfScreen(screen) - y);
    if (last_column <= first_column || last_row <= first_row) return no_image();
    left = first_column;
    top = first_row;
    ImagePointer image = read_picture(session, connection, window, attributes, first_column, first_row,
                                      static_cast<unsigned>(last_column - first_column),
                                      static_cast<unsigned>(last_row - first_row));
    if (session.take_error() != 0) image.reset();
    return image;
  }
};

}  // namespace

Backend& x11_backend() {
  static X11Backend backend;
  return backend;
}

}  // namespace kelvane::win32
