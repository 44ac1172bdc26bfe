// The private servers the media tests rely on start, answer and go away.
#include <gtest/gtest.h>

#include "support/display_server.hpp"
#include "support/sound_server.hpp"

namespace kelvane::testing {
namespace {

TEST(TestServers, XvfbWithMonitors) {
  XvfbServer x(1920, 1080);
  // The two monitors split the 1920 pixels of width in half: left covers 0 to 959 and right starts
  // at 960.
  x.add_monitor("left", 0, 0, 960, 1080);
  x.add_monitor("right", 960, 0, 960, 1080);
  std::string monitors = run_and_capture({"xrandr", "--display", x.display(), "--listmonitors"});
  EXPECT_NE(monitors.find("left"), std::string::npos) << monitors;
  EXPECT_NE(monitors.find("right"), std::string::npos) << monitors;
}

TEST(TestServers, PulseWithDevices) {
  PulseServer pulse;
  pulse.add_null_sink("speakers", "Speakers");
  pulse.add_sine_source("mic_sine", 880);
  std::string sources = pulse.pactl({"list", "short", "sources"});
  // The sink's monitor is listed among the sources, so the output alone adds an entry here.
  EXPECT_NE(sources.find("speakers.monitor"), std::string::npos) << sources;
  EXPECT_NE(sources.find("mic_sine"), std::string::npos) << sources;
  pulse.stop();
  int status = 0;
  // After stop() the same tool must fail, which is read from its exit status and not from its
  // output.
  pulse.pactl({"info"}, &status);
  EXPECT_NE(status, 0);
}

}  // namespace
}  // namespace kelvane::testing
