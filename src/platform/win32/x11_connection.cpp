#include "platform/win32/x11_connection.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <set>
#include <vector>

namespace kelvane::win32::x11 {
namespace {

const char* const atom_names[] = {
    "_NET_CLIENT_LIST",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_NAME",
    "_NET_WM_PID",
    "_NET_WM_DESKTOP",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "UTF8_STRING",
    "WM_STATE",
    "WM_CLIENT_MACHINE",
};
static_assert(std::size(atom_names) == static_cast<std::size_t>(AtomName::count));

// The connection whose errors the current thread is trapping.
thread_local Connection* trapping = nullptr;

// Xlib's handlers are process-wide; ours answer for our connections and hand every other display (the
// shell's own, say) to whoever was installed before.
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

std::mutex our_displays_mutex;
std::set<Display*> our_displays;

bool is_ours(Display* display) {
  if (trapping != nullptr && trapping->display() == display) return true;
  std::lock_guard<std::mutex> lock(our_displays_mutex);
  return our_displays.count(display) != 0;
}

// Opening and closing a connection also sets up and tears down Xlib's and its extensions' records of the
// display, not all of them behind Xlib's own locks: one thread at a time does either.
std::mutex& opening_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_error_handler = XSetErrorHandler(&trap_error);
    previous_io_error_handler = XSetIOErrorHandler(&trap_io_error);
  });
}

}  // namespace

int trap_error(Display* display, XErrorEvent* event) {
  if (trapping != nullptr && trapping->display_ == display) {
    if (trapping->error_code_ == 0) trapping->error_code_ = event->error_code;
    return 0;
  }
  if (is_ours(display)) return 0;
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

int trap_io_error(Display* display) {
  // Returning lets Xlib call the connection's exit handler (mark_broken) instead of ending the process.
  if (is_ours(display)) return 0;
  return previous_io_error_handler != nullptr ? previous_io_error_handler(display) : 0;
}

void mark_broken(Display* display, void* connection) {
  static_cast<Connection*>(connection)->broken_ = true;
}

Connection::Connection(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
  {
    std::lock_guard<std::mutex> lock(our_displays_mutex);
    our_displays.insert(display_);
  }
  XSetIOErrorExitHandler(display_, &mark_broken, this);
  XInternAtoms(display_, const_cast<char**>(atom_names), static_cast<int>(AtomName::count), False, atoms_);

  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  // Naming a window's off-screen picture needs Composite 0.2.
  if (XCompositeQueryExtension(display_, &event_base, &error_base) &&
      XCompositeQueryVersion(display_, &major, &minor))
    has_composite_ = major > 0 || minor >= 2;
  major = minor = 0;
  // Monitors as such arrived with RandR 1.5.
  if (XRRQueryExtension(display_, &event_base, &error_base) && XRRQueryVersion(display_, &major, &minor))
    has_monitors_ = major > 1 || (major == 1 && minor >= 5);
  // Shared memory helps only a server on this machine; XShmQueryExtension also says no for a remote one
  // that cannot attach our segments only once we try, so an attachment failure turns it off later.
  has_shared_memory_ = XShmQueryExtension(display_) == True;
}

Connection::~Connection() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Connection* outer = trapping;
    trapping = this;
    std::lock_guard<std::mutex> closing(opening_mutex());
    XCloseDisplay(display_);
    trapping = outer;
  }
  // The server let go of the segment with the connection; it was marked for removal when it was made.
  if (shared_segment_.info.shmaddr != nullptr) shmdt(shared_segment_.info.shmaddr);
  std::lock_guard<std::mutex> lock(our_displays_mutex);
  our_displays.erase(display_);
}

// A server that went away leaves its socket at end of file; a new server may since have taken its display
// number, so the name alone does not say the connection still works.
bool Connection::alive() const {
  if (broken_ || xcb_connection_has_error(XGetXCBConnection(display_)) != 0) return false;
  pollfd socket{ConnectionNumber(display_), POLLIN, 0};
  if (::poll(&socket, 1, 0) < 0) return false;
  if (socket.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (socket.revents & POLLIN) {
    char byte;
    if (::recv(socket.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
  }
  return true;
}

namespace {

// The connections no call is using, the most recently used last. A call takes one for itself and gives it
// back when done, so calls on several threads at once each have their own and wait only for the server's
// work, not for each other's round trips on one socket; there are never more than the most calls that ran at
// once. Never destroyed: a thread that ends while the process exits may still give one back.
struct IdleConnections {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
};

IdleConnections& idle_connections() {
  static auto* connections = new IdleConnections;
  return *connections;
}

}  // namespace

void give_back(Connection* connection) {
  // Xlib leaves a connection that broke locked to the thread that found it broken: only that thread (this
  // one) can close it.
  if (connection->broken_ || xcb_connection_has_error(XGetXCBConnection(connection->display_)) != 0) {
    delete connection;
    return;
  }
  IdleConnections& connections = idle_connections();
  std::lock_guard<std::mutex> lock(connections.mutex);
  connections.idle.emplace_back(connection);
}

std::shared_ptr<Connection> current_connection(DWORD& error) {
  const char* variable = std::getenv("DISPLAY");
  std::string name = variable != nullptr ? variable : "";
  std::unique_ptr<Connection> taken;
  std::vector<std::unique_ptr<Connection>> stale;
  {
    IdleConnections& connections = idle_connections();
    std::lock_guard<std::mutex> lock(connections.mutex);
    while (!connections.idle.empty() && !taken) {
      std::unique_ptr<Connection> candidate = std::move(connections.idle.back());
      connections.idle.pop_back();
      if (candidate->name_ == name && candidate->alive()) taken = std::move(candidate);
      else stale.push_back(std::move(candidate));
    }
    // Connections to a server DISPLAY no longer names are of no further use either.
    auto other = std::stable_partition(connections.idle.begin(), connections.idle.end(),
                                       [&](const auto& connection) { return connection->name_ == name; });
    std::move(other, connections.idle.end(), std::back_inserter(stale));
    connections.idle.erase(other, connections.idle.end());
  }
  stale.clear();  // closed outside the lock: closing waits on the server
  if (!taken) {
    if (name.empty()) {
      error = ERROR_DISPLAY_UNAVAILABLE;
      return nullptr;
    }
    install_handlers();
    std::lock_guard<std::mutex> opening(opening_mutex());
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
      error = ERROR_DISPLAY_UNAVAILABLE;
      return nullptr;
    }
    taken.reset(new Connection(display));
    taken->name_ = name;
  }
  return std::shared_ptr<Connection>(taken.release(), give_back);
}

Session::Session(Connection& connection) : connection_(connection), lock_(connection.mutex_) {
  trapping = &connection_;
  connection_.error_code_ = 0;
}

Session::~Session() {
  // Errors of requests nobody looked at belong to this use, not to the next one.
  if (!connection_.broken_ && !all_answered()) XSync(connection_.display_, False);
  connection_.error_code_ = 0;
  trapping = nullptr;
}

// The server handles a connection's requests in order, and its answer to one comes after the errors of all
// before it: once the last request sent has been answered, there is nothing left to wait for.
bool Session::all_answered() const {
  return LastKnownRequestProcessed(connection_.display_) == XNextRequest(connection_.display_) - 1;
}

bool Session::broken() const {
  return connection_.broken_ || xcb_connection_has_error(XGetXCBConnection(connection_.display_)) != 0;
}

int Session::take_error() {
  if (!connection_.broken_ && !all_answered()) XSync(connection_.display_, False);
  int code = connection_.error_code_;
  connection_.error_code_ = 0;
  return connection_.broken_ && code == 0 ? -1 : code;
}

}  // namespace kelvane::win32::x11
