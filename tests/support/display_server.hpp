// A private X server (Xvfb) for one test: its own display number, screen size, and monitors defined on it.
#pragma once

#include <string>

#include "support/child_process.hpp"

namespace kelvane::testing {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of `width` x `height` at 24-bit depth and waits until it accepts clients.
  explicit XvfbServer(int width = 1920, int height = 1080);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Defines an XRandR monitor on the screen (xrandr --setmonitor NAME WxH/0x0+X+Y none).
  void add_monitor(const std::string& name, int x, int y, int width, int height);

  // Points DISPLAY of this process at the server for the object's life.
  class Use {
   public:
    explicit Use(const XvfbServer& server);
    ~Use();

   private:
    std::string previous_;
    bool had_previous_;
  };

 private:
  ChildProcess process_;
  std::string display_;
};

}  // namespace kelvane::testing
