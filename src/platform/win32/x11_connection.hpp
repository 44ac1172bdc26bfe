// The X11 backend's connections to the X server that DISPLAY names: each used by one call at a time, opened
// when every one is in use and again after their server went away, with the server's errors trapped per use
// instead of ending the process as Xlib would.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/win32.hpp"

namespace kelvane::win32::x11 {

enum class AtomName {
  net_client_list,
  net_client_list_stacking,
  net_current_desktop,
  net_wm_name,
  net_wm_pid,
  net_wm_desktop,
  net_wm_state,
  net_wm_state_hidden,
  net_wm_state_skip_taskbar,
  net_wm_window_type,
  net_wm_window_type_utility,
  net_wm_window_type_toolbar,
  net_wm_window_type_menu,
  net_wm_window_type_dock,
  net_wm_window_type_desktop,
  net_wm_window_type_splash,
  net_wm_window_type_notification,
  net_wm_window_type_dropdown_menu,
  net_wm_window_type_popup_menu,
  net_wm_window_type_tooltip,
  net_wm_window_type_combo,
  net_wm_window_type_dnd,
  utf8_string,
  wm_state,
  wm_client_machine,
  count,
};

// Xlib's handlers for the server's errors and for a broken connection (installed with the first connection).
int trap_error(Display* display, XErrorEvent* event);
int trap_io_error(Display* display);
void mark_broken(Display* display, void* connection);

class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Display* display() const { return display_; }
  Atom atom(AtomName name) const { return atoms_[static_cast<int>(name)]; }
  bool has_composite() const { return has_composite_; }
  bool has_monitors() const { return has_monitors_; }
  // Pictures can be read through shared memory: the server offers MIT-SHM and shares memory with us (it runs
  // on this machine); false once an attachment has failed.
  bool has_shared_memory() const { return has_shared_memory_; }
  void lose_shared_memory() { has_shared_memory_ = false; }

  // The shared memory segment the server writes this connection's pictures into, kept for the next one.
  struct SharedSegment {
    XShmSegmentInfo info{};
    std::size_t size = 0;
    bool attached = false;
  };
  SharedSegment& shared_segment() { return shared_segment_; }

 private:
  friend class Session;
  friend std::shared_ptr<Connection> current_connection(DWORD& error);
  friend void give_back(Connection* connection);
  friend int trap_error(Display*, XErrorEvent*);
  friend int trap_io_error(Display*);
  friend void mark_broken(Display*, void*);

  explicit Connection(Display* display);
  bool alive() const;

  Display* display_;
  std::string name_;
  Window root_;
  Atom atoms_[static_cast<int>(AtomName::count)] = {};
  bool has_composite_ = false;
  bool has_monitors_ = false;
  bool has_shared_memory_ = false;
  SharedSegment shared_segment_;
  bool broken_ = false;
  int error_code_ = 0;
  std::mutex mutex_;
};

// A connection to the server that DISPLAY names now for the caller alone until it lets go of it, or nullptr
// with the reason in `error`.
std::shared_ptr<Connection> current_connection(DWORD& error);

// One thread's use of a connection: holds it for that thread and traps the server's errors until it ends.
class Session {
 public:
  explicit Session(Connection& connection);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Display* display() const { return connection_.display_; }
  Window root() const { return connection_.root_; }
  Atom atom(AtomName name) const { return connection_.atom(name); }
  // Waits until the server has handled everything sent and gives the first error it reported since the last
  // look (0 for none). Costs a round trip only when a request sent since is still unanswered.
  int take_error();
  // Forgets an error already seen through a failed request's answer.
  void clear_error() { connection_.error_code_ = 0; }
  // The connection broke, as Xlib or the requests sent past it found.
  bool broken() const;

 private:
  bool all_answered() const;

  Connection& connection_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kelvane::win32::x11
