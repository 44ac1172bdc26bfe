/*
 * Runs Xvfb as a child process and learns its display number through a pipe, so that tests need
 * not agree on a number beforehand. The constructor returns once the number has arrived;
 * add_monitor and Use then work with that display. Use changes DISPLAY for the whole process, so
 * nested uses must end in reverse order.
 */
#include "support/display_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace kelvane::testing {

XvfbServer::XvfbServer(int width, int height) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Only the write end may reach Xvfb, which prints its display number there once it is ready.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  process_ = ChildProcess({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                           "+extension", "Composite", "+extension", "RANDR", "-noreset"},
                          {}, "/dev/null");
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Allows about ten seconds, in 100 polls of 100 ms. The number may arrive in pieces, so reading
  // goes on until the newline: "99\n" becomes ":99".
  for (int attempt = 0; attempt < 100 && number.find('\n') == std::string::npos; ++attempt) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // On this throw the process_ member is destroyed, which stops a server that is still running.
  if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() { process_.stop(); }

void XvfbServer::add_monitor(const std::string& name, int x, int y, int width, int height) {
  // For 1920 by 1080 at x 1920, y 0 this gives "1920/0x1080/0+1920+0".
  std::string geometry = std::to_string(width) + "/0x" + std::to_string(height) + "/0+" + std::to_string(x) + "+" +
                         std::to_string(y);
  int status = 0;
  run_and_capture({"xrandr", "--display", display_, "--setmonitor", name, geometry, "none"}, &status);
  if (status != 0) throw std::runtime_error("xrandr --setmonitor failed for " + name);
}

XvfbServer::Use::Use(const XvfbServer& server) {
  const char* previous = std::getenv("DISPLAY");
  // Remembers absence separately, so that an unset DISPLAY is not restored as an empty one.
  had_previous_ = previous != nullptr;
  if (had_previous_) previous_ = previous;
  ::setenv("DISPLAY", server.display().c_str(), 1);
}

XvfbServer::Use::~Use() {
  if (had_previous_) ::setenv("DISPLAY", previous_.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace kelvane::testing
