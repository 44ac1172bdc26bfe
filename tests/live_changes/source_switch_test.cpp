// switch_capture_source against pipelines made for each case: its refusals, and a source that sends nothing.
#include <gtest/gtest.h>

#include "gstreamer/capture_source_switch.hpp"
#include "installed_pipeline.hpp"
#include "live_fixture.hpp"
#include "output_capture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::InstalledPipeline;
using testing::property_text;

// GoogleTest builds a new fixture object for each test, so output_ starts afresh and the log text
// searched below belongs to the running test alone. GStreamer is set up once, before the first of
// them.
class SourceSwitchParts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_gstreamer(); }
  testing::OutputCapture output_;
};

TEST_F(SourceSwitchParts, RefusalsLeaveTheSourceAloneAndLogNothing) {
  struct Case {
    const char* name;
    std::string pipeline;
    const char* source_factory;
    // Both optionals go straight into the call. The DirectX 9 case sets the two together and
    // expects the window's error, so a given window decides the outcome even with a monitor beside
    // it.
    std::optional<std::uint64_t> window;
    std::optional<std::uint32_t> monitor;
    std::string error;
  };
  const std::string window_text = "Window capture isn't supported by the active source (";
  const std::string monitor_only = "); only full-monitor capture is available";
  // In the "source missing" case the element has no name=, so the lookup by name finds nothing. In
  // the last case the name belongs to a fakesink, which is found but has only a sink pad.
  const Case cases[] = {
      {"window on Direct3D 12", "d3d12screencapturesrc name=d3d12screencapturesrc ! fakesink", "d3d12screencapturesrc",
       1234u, std::nullopt, window_text + "d3d12screencapturesrc" + monitor_only},
      {"window on DirectX 9, monitor given too", "dx9screencapsrc name=dx9screencapsrc ! fakesink", "dx9screencapsrc",
       7u, 1u, window_text + "dx9screencapsrc" + monitor_only},
      {"window on the test pattern", "videotestsrc name=videotestsrc ! fakesink", "videotestsrc", 7u, std::nullopt,
       window_text + "videotestsrc" + monitor_only},
      {"source missing", "videotestsrc ! fakesink", "d3d11screencapturesrc", 99u, std::nullopt,
       "Source element 'd3d11screencapturesrc' not found in pipeline"},
      {"source without a src pad", "fakesrc ! fakesink name=d3d11screencapturesrc", "d3d11screencapturesrc",
       std::nullopt, 0u, "Source element has no src pad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop. The check after the loop expects "No active pipeline", so it
    // relies on the last one being gone by then.
    InstalledPipeline installed(c.pipeline, c.source_factory);
    Status result = switch_capture_source(c.window, c.monitor);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(switch_capture_source(std::nullopt, std::nullopt).error(), "No active pipeline");
  // One search after the loop covers all six refused calls, because the captured text keeps
  // growing. The text sought is the start of the line that the next test expects from a successful
  // switch.
  EXPECT_EQ(output_.out().find("switch_source("), std::string::npos);
}

TEST_F(SourceSwitchParts, ASourceThatSendsNothingIsSwitchedAfterTheWait) {
  // Never started, so its pad never blocks: each switch waits out the five seconds and goes on.
  InstalledPipeline installed("d3d11screencapturesrc name=d3d11screencapturesrc window-handle=99 ! fakesink",
                              "d3d11screencapturesrc");
  ElementRef source = installed.element("d3d11screencapturesrc");

  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(switch_capture_source(1234u, std::nullopt));
  // The bound sits 100 ms under the five seconds, so a slightly early timer doesn't fail the test,
  // while a switch that skips the wait does.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
  EXPECT_EQ(property_text(source.get(), "window-handle"), "1234");
  EXPECT_NE(output_.out().find("[GStreamer] switch_source(window_handle=Some(1234), monitor_index=None) -> Ok(())\n"),
            std::string::npos);

  // To a monitor: the window handle no longer applies.
  EXPECT_TRUE(switch_capture_source(std::nullopt, 2u));
  // The handle was 1234 after the first switch, so 0 shows that this switch reset it.
  EXPECT_EQ(property_text(source.get(), "window-handle"), "0");
  EXPECT_EQ(property_text(source.get(), "monitor-index"), "2");
  EXPECT_NE(output_.out().find("[GStreamer] switch_source(window_handle=None, monitor_index=Some(2)) -> Ok(())\n"),
            std::string::npos);
  // No probe is left on the pad.
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(source.get(), "src"));
  // A pad counts as blocked as soon as a blocking probe is installed, even if no data ever reached
  // it, so this notices a probe left behind after the timeout.
  EXPECT_FALSE(gst_pad_is_blocked(pad.get()));
}

}  // namespace
}  // namespace kelvane
