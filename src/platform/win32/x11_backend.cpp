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
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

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
  std::vector<unsigned long> items;  // format 32, one item per 32-bit value
};

// Questions about windows go out together and their answers are read after, so that the questions of one
// call cost one round trip whatever their number. Each ask_ sends a request; its take_ reads the answer (false
// when the window does not exist) and must follow every ask_, whatever came of the others.
xcb_connection_t* xcb_of(Session& session) { return XGetXCBConnection(session.display()); }

// An answer read from the connection, or nullptr when the request failed. The error the reply call stored
// is dropped here: it is taken by address, since the call that stores it is the other argument.
template <typename Reply>
std::unique_ptr<Reply, void (*)(void*)> answer(Reply* reply, xcb_generic_error_t** error) {
  std::free(*error);
  *error = nullptr;
  return std::unique_ptr<Reply, void (*)(void*)>(reply, std::free);
}

using PropertyAsked = xcb_get_property_cookie_t;

PropertyAsked ask_property(Session& session, Window window, Atom name) {
  return xcb_get_property(xcb_of(session), 0, static_cast<xcb_window_t>(window), static_cast<xcb_atom_t>(name),
                          XCB_GET_PROPERTY_TYPE_ANY, 0, largest_property_units);
}

// A missing property reads as type None.
bool take_property(Session& session, PropertyAsked asked, Property& property) {
  xcb_generic_error_t* error = nullptr;
  auto reply = answer(xcb_get_property_reply(xcb_of(session), asked, &error), &error);
  if (!reply) return false;
  property = Property{};
  property.type = reply->type;
  property.format = reply->format;
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));  // in bytes
  if (reply->format == 8) {
    property.bytes.assign(data, length);
  } else if (reply->format == 32) {
    for (std::size_t offset = 0; offset + 4 <= length; offset += 4) {
      std::uint32_t item = 0;
      std::memcpy(&item, data + offset, sizeof item);
      property.items.push_back(item);
    }
  }
  return true;
}

bool contains(const Property& property, Atom atom) {
  return std::find(property.items.begin(), property.items.end(), atom) != property.items.end();
}

// What XGetWindowAttributes gives, which takes two requests: the window's attributes and its geometry.
struct AttributesAsked {
  xcb_get_window_attributes_cookie_t attributes;
  xcb_get_geometry_cookie_t geometry;
};

AttributesAsked ask_attributes(Session& session, Window window) {
  xcb_connection_t* connection = xcb_of(session);
  return {xcb_get_window_attributes(connection, static_cast<xcb_window_t>(window)),
          xcb_get_geometry(connection, static_cast<xcb_window_t>(window))};
}

Visual* visual_of(Session& session, xcb_visualid_t id) {
  Display* display = session.display();
  for (int number = 0; number < ScreenCount(display); ++number) {
    Screen* screen = ScreenOfDisplay(display, number);
    for (int depth = 0; depth < screen->ndepths; ++depth) {
      for (int index = 0; index < screen->depths[depth].nvisuals; ++index) {
        Visual& visual = screen->depths[depth].visuals[index];
        if (visual.visualid == id) return &visual;
      }
    }
  }
  return nullptr;
}

// The fields the calls read; the others stay zero.
bool take_attributes(Session& session, AttributesAsked asked, XWindowAttributes& attributes) {
  xcb_connection_t* connection = xcb_of(session);
  xcb_generic_error_t* error = nullptr;
  auto window = answer(xcb_get_window_attributes_reply(connection, asked.attributes, &error), &error);
  auto geometry = answer(xcb_get_geometry_reply(connection, asked.geometry, &error), &error);
  if (!window || !geometry) return false;
  attributes = XWindowAttributes{};
  attributes.x = geometry->x;
  attributes.y = geometry->y;
  attributes.width = geometry->width;
  attributes.height = geometry->height;
  attributes.border_width = geometry->border_width;
  attributes.depth = geometry->depth;
  attributes.root = geometry->root;
  attributes.visual = visual_of(session, window->visual);
  attributes.c_class = window->_class;
  attributes.map_state = window->map_state;
  attributes.override_redirect = window->override_redirect;
  return true;
}

bool read_attributes(Session& session, Window window, XWindowAttributes& attributes) {
  return take_attributes(session, ask_attributes(session, window), attributes);
}

// Where the window's top-left corner lies on the root window.
using PlaceAsked = xcb_translate_coordinates_cookie_t;

PlaceAsked ask_place(Session& session, Window window) {
  return xcb_translate_coordinates(xcb_of(session), static_cast<xcb_window_t>(window),
                                   static_cast<xcb_window_t>(session.root()), 0, 0);
}

bool take_place(Session& session, PlaceAsked asked, int& x, int& y) {
  xcb_generic_error_t* error = nullptr;
  auto reply = answer(xcb_translate_coordinates_reply(xcb_of(session), asked, &error), &error);
  if (!reply || !reply->same_screen) return false;
  x = reply->dst_x;
  y = reply->dst_y;
  return true;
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

// The questions about one window that the calls ask, each in two halves: ask sends its requests, answer reads
// what came back and gives what the call answers.

DWORD lost_or_gone(Session& session) { return lost_or(session, ERROR_INVALID_WINDOW_HANDLE); }

// Viewable and not minimised.
struct VisibleQuestion {
  AttributesAsked attributes;
  PropertyAsked state;

  static VisibleQuestion ask(Session& session, Window window) {
    return {ask_attributes(session, window), ask_property(session, window, session.atom(AtomName::wm_state))};
  }
  bool answer(Session& session) {
    XWindowAttributes read{};
    Property wm_state;
    const bool exists = take_attributes(session, attributes, read);
    if (!take_property(session, state, wm_state) || !exists || read.map_state != IsViewable) return false;
    return wm_state.items.empty() || static_cast<long>(wm_state.items[0]) != wm_state_iconic;
  }
};

struct TextQuestion {
  Window window;
  PropertyAsked name;
  PropertyAsked plain_name;

  static TextQuestion ask(Session& session, Window window) {
    return {window, ask_property(session, window, session.atom(AtomName::net_wm_name)),
            ask_property(session, window, XA_WM_NAME)};
  }
  DWORD answer(Session& session, std::u16string& text) {
    Property title;
    Property plain_title;
    const bool title_read = take_property(session, name, title);
    const bool plain_title_read = take_property(session, plain_name, plain_title);
    if (!title_read) return lost_or_gone(session);
    if (title.format != 8 || title.bytes.empty()) {
      if (!plain_title_read) return lost_or_gone(session);
      title = std::move(plain_title);
    }
    text = title.format == 8 ? title_text(session, window, title) : std::u16string();
    return ERROR_SUCCESS;
  }
};

struct StylesQuestion {
  AttributesAsked attributes;
  PropertyAsked types;
  PropertyAsked state;

  static StylesQuestion ask(Session& session, Window window) {
    return {ask_attributes(session, window), ask_property(session, window, session.atom(AtomName::net_wm_window_type)),
            ask_property(session, window, session.atom(AtomName::net_wm_state))};
  }
  DWORD answer(Session& session, LONG_PTR& style, LONG_PTR& extended_style) {
    XWindowAttributes read{};
    Property window_types;
    Property window_state;
    const bool exists = take_attributes(session, attributes, read);
    // Either property may be missing, or gone with the window.
    take_property(session, types, window_types);
    take_property(session, state, window_state);
    if (!exists) return lost_or_gone(session);
    // A top-level window is never a child here.
    style = read.map_state != IsUnmapped ? WS_VISIBLE : 0;
    extended_style = 0;
    if (read.c_class == InputOnly) extended_style |= WS_EX_NOREDIRECTIONBITMAP;
    if (read.override_redirect || is_tool_window(session, window_types, window_state))
      extended_style |= WS_EX_TOOLWINDOW;
    return lost_or(session, ERROR_SUCCESS);
  }

  static bool is_tool_window(Session& session, const Property& types, const Property& state) {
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
};

struct RectQuestion {
  AttributesAsked attributes;
  PlaceAsked place;

  static RectQuestion ask(Session& session, Window window) {
    return {ask_attributes(session, window), ask_place(session, window)};
  }
  DWORD answer(Session& session, RECT& rect) {
    XWindowAttributes read{};
    int x = 0;
    int y = 0;
    const bool exists = take_attributes(session, attributes, read);
    if (!take_place(session, place, x, y) || !exists) return lost_or_gone(session);
    rect = RECT{x, y, x + read.width, y + read.height};
    return ERROR_SUCCESS;
  }
};

// Hidden, or on another desktop than the current one.
struct CloakedQuestion {
  PropertyAsked state;
  PropertyAsked desktop;
  PropertyAsked current;

  static CloakedQuestion ask(Session& session, Window window) {
    return {ask_property(session, window, session.atom(AtomName::net_wm_state)),
            ask_property(session, window, session.atom(AtomName::net_wm_desktop)),
            ask_property(session, session.root(), session.atom(AtomName::net_current_desktop))};
  }
  DWORD answer(Session& session, bool& cloaked) {
    Property window_state;
    Property window_desktop;
    Property current_desktop;
    const bool state_read = take_property(session, state, window_state);
    const bool desktop_read = take_property(session, desktop, window_desktop);
    const bool current_read = take_property(session, current, current_desktop);
    if (!state_read || !desktop_read || !current_read) return lost_or_gone(session);
    const bool hidden = contains(window_state, session.atom(AtomName::net_wm_state_hidden));
    const bool elsewhere = !window_desktop.items.empty() && !current_desktop.items.empty() &&
                           (window_desktop.items[0] & 0xFFFFFFFF) != all_desktops &&
                           window_desktop.items[0] != current_desktop.items[0];
    cloaked = hidden || elsewhere;
    return ERROR_SUCCESS;
  }
};

struct ClassQuestion {
  PropertyAsked names;

  static ClassQuestion ask(Session& session, Window window) { return {ask_property(session, window, XA_WM_CLASS)}; }
  DWORD answer(Session& session, std::u16string& class_name) {
    Property read;
    if (!take_property(session, names, read)) return lost_or_gone(session);
    // WM_CLASS holds the instance name, then the class name, each ending in a zero byte.
    std::string_view bytes = read.bytes;
    std::size_t end_of_instance = bytes.find('\0');
    class_name.clear();
    if (end_of_instance == std::string_view::npos) return ERROR_SUCCESS;
    std::string_view second = bytes.substr(end_of_instance + 1);
    class_name = utf16_from_latin1(second.substr(0, second.find('\0')));
    return ERROR_SUCCESS;
  }
};

// What every question answered about one window at one moment.
struct Answers {
  bool visible = false;
  DWORD text_error = ERROR_SUCCESS;
  std::u16string text;
  DWORD styles_error = ERROR_SUCCESS;
  LONG_PTR style = 0;
  LONG_PTR extended_style = 0;
  DWORD rect_error = ERROR_SUCCESS;
  RECT rect{};
  DWORD cloaked_error = ERROR_SUCCESS;
  bool cloaked = false;
  DWORD class_error = ERROR_SUCCESS;
  std::u16string class_name;
};

struct Questions {
  VisibleQuestion visible;
  TextQuestion text;
  StylesQuestion styles;
  RectQuestion rect;
  CloakedQuestion cloaked;
  ClassQuestion class_name;

  static Questions ask(Session& session, Window window) {
    return {VisibleQuestion::ask(session, window), TextQuestion::ask(session, window),
            StylesQuestion::ask(session, window),  RectQuestion::ask(session, window),
            CloakedQuestion::ask(session, window), ClassQuestion::ask(session, window)};
  }
  // In the order asked, as the answers arrive.
  Answers answer(Session& session) {
    Answers answers;
    answers.visible = visible.answer(session);
    answers.text_error = text.answer(session, answers.text);
    answers.styles_error = styles.answer(session, answers.style, answers.extended_style);
    answers.rect_error = rect.answer(session, answers.rect);
    answers.cloaked_error = cloaked.answer(session, answers.cloaked);
    answers.class_error = class_name.answer(session, answers.class_name);
    return answers;
  }
};

// The answers remembered for this thread's listings under way, the innermost last.
struct Remembered {
  std::unordered_map<Window, Answers> answers;
};
thread_local std::vector<std::unique_ptr<Remembered>> remembering;

const Answers* remembered_answers(HWND handle) {
  if (remembering.empty()) return nullptr;
  Window window;
  if (!as_window(handle, window)) return nullptr;
  auto found = remembering.back()->answers.find(window);
  return found != remembering.back()->answers.end() ? &found->second : nullptr;
}

class X11Backend final : public Backend {
 public:
  DWORD top_level_windows(std::vector<HWND>& windows) override {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<Connection> connection = x11::current_connection(error);
    if (!connection) return error;
    Session session(*connection);
    Window root = session.root();

    xcb_query_tree_cookie_t tree = xcb_query_tree(xcb_of(session), static_cast<xcb_window_t>(root));
    PropertyAsked stacking_asked = ask_property(session, root, session.atom(AtomName::net_client_list_stacking));
    PropertyAsked clients_asked = ask_property(session, root, session.atom(AtomName::net_client_list));
    std::vector<Window> stacking;  // the root's children, bottom-most first
    const bool tree_read = take_children(session, tree, stacking);
    Property stacked_clients;
    Property clients;
    const bool stacked_read = take_property(session, stacking_asked, stacked_clients);
    const bool clients_read = take_property(session, clients_asked, clients);
    if (!tree_read) return lost_or(session, ERROR_DISPLAY_CONNECTION_LOST);

    if (stacked_read && stacked_clients.format == 32 && !stacked_clients.items.empty()) {
      for (auto at = stacked_clients.items.rbegin(); at != stacked_clients.items.rend(); ++at)
        windows.push_back(as_handle(*at));
      return ERROR_SUCCESS;
    }
    if (clients_read && clients.format == 32 && !clients.items.empty()) {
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
    std::vector<AttributesAsked> asked;
    asked.reserve(stacking.size());
    for (auto at = stacking.rbegin(); at != stacking.rend(); ++at) asked.push_back(ask_attributes(session, *at));
    for (std::size_t index = 0; index < asked.size(); ++index) {
      XWindowAttributes attributes{};
      if (take_attributes(session, asked[index], attributes) && attributes.map_state != IsUnmapped)
        windows.push_back(as_handle(stacking[stacking.size() - 1 - index]));
    }
    if (session.broken()) return ERROR_DISPLAY_CONNECTION_LOST;
    return ERROR_SUCCESS;
  }

  bool window_visible(HWND handle) override {
    if (const Answers* remembered = remembered_answers(handle)) return remembered->visible;
    Window window;
    std::shared_ptr<Connection> connection;
    if (begin(handle, window, connection) != ERROR_SUCCESS) return false;
    Session session(*connection);
    return VisibleQuestion::ask(session, window).answer(session);
  }

  DWORD window_text(HWND handle, std::u16string& text) override {
    if (const Answers* remembered = remembered_answers(handle)) {
      text = remembered->text;
      return remembered->text_error;
    }
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    return TextQuestion::ask(session, window).answer(session, text);
  }

  DWORD window_styles(HWND handle, LONG_PTR& style, LONG_PTR& extended_style) override {
    if (const Answers* remembered = remembered_answers(handle)) {
      style = remembered->style;
      extended_style = remembered->extended_style;
      return remembered->styles_error;
    }
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    return StylesQuestion::ask(session, window).answer(session, style, extended_style);
  }

  DWORD window_rect(HWND handle, RECT& rect) override {
    if (const Answers* remembered = remembered_answers(handle)) {
      rect = remembered->rect;
      return remembered->rect_error;
    }
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    return RectQuestion::ask(session, window).answer(session, rect);
  }

  DWORD window_cloaked(HWND handle, bool& cloaked) override {
    if (const Answers* remembered = remembered_answers(handle)) {
      cloaked = remembered->cloaked;
      return remembered->cloaked_error;
    }
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    return CloakedQuestion::ask(session, window).answer(session, cloaked);
  }

  DWORD window_class(HWND handle, std::u16string& class_name) override {
    if (const Answers* remembered = remembered_answers(handle)) {
      class_name = remembered->class_name;
      return remembered->class_error;
    }
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    return ClassQuestion::ask(session, window).answer(session, class_name);
  }

  void remember_windows(const std::vector<HWND>& handles) override {
    auto remembered = std::make_unique<Remembered>();
    DWORD error = ERROR_SUCCESS;
    if (std::shared_ptr<Connection> connection = x11::current_connection(error)) {
      Session session(*connection);
      // Every question about every window goes out before the first answer is read.
      std::vector<std::pair<Window, Questions>> asked;
      asked.reserve(handles.size());
      for (HWND handle : handles) {
        Window window;
        if (as_window(handle, window)) asked.emplace_back(window, Questions::ask(session, window));
      }
      for (auto& [window, questions] : asked) remembered->answers.emplace(window, questions.answer(session));
    }
    // Without a connection nothing is remembered and each question finds that out for itself.
    remembering.push_back(std::move(remembered));
  }

  void forget_windows() override {
    if (!remembering.empty()) remembering.pop_back();
  }

  DWORD window_process(HWND handle, DWORD& process_id) override {
    Window window;
    std::shared_ptr<Connection> connection;
    if (DWORD error = begin(handle, window, connection); error != ERROR_SUCCESS) return error;
    Session session(*connection);
    PropertyAsked pid_asked = ask_property(session, window, session.atom(AtomName::net_wm_pid));
    PropertyAsked machine_asked = ask_property(session, window, session.atom(AtomName::wm_client_machine));
    Property pid;
    Property machine;
    const bool pid_read = take_property(session, pid_asked, pid);
    if (!take_property(session, machine_asked, machine) || !pid_read)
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

  static bool take_children(Session& session, xcb_query_tree_cookie_t asked, std::vector<Window>& children) {
    xcb_generic_error_t* error = nullptr;
    auto reply = answer(xcb_query_tree_reply(xcb_of(session), asked, &error), &error);
    if (!reply) return false;
    const xcb_window_t* list = xcb_query_tree_children(reply.get());
    children.assign(list, list + xcb_query_tree_children_length(reply.get()));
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
