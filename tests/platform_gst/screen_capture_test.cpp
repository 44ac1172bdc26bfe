// The screen-capture stand-ins against a private X server: real windows made by the test and XRandR monitors
// defined on its screen. Frames are read back through the download elements, as the preview does.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gst_test_support.hpp"
#include "support/display_server.hpp"
#include "test_display.hpp"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

// Runs the capture sources in real pipelines and judges them by the pixels, sizes, timestamps and
// bus messages that come out. The fixture holds an X server and a connection that draws windows in
// plain colours, so a single pixel tells which window or monitor it came from. CapturePipeline
// builds source, download element and sink; its tap hands over samples, which frame_of turns into
// a Frame in the same 0xRRGGBB form as these constants. A Frame of width 0 means that no frame
// came in time, so its width has to be checked before a pixel is read.
constexpr uint32_t red = 0xff0000;
constexpr uint32_t green = 0x00ff00;
constexpr uint32_t blue = 0x0000ff;
constexpr uint32_t yellow = 0xffff00;
constexpr uint32_t white = 0xffffff;

// Holds its own bytes, so it stays valid after the sample is released and the pipeline is gone.
// The defaults describe the empty frame that a time-out gives.
struct Frame {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bytes;
  GstClockTime pts = GST_CLOCK_TIME_NONE;
  int fps_n = 0;
  int fps_d = 1;

  // BGRx stores blue first, so the bytes 00 00 ff xx give 0xff0000, red; the fourth byte is
  // ignored. With a stride of 1600, pixel (10, 10) starts at byte 10 * 1600 + 10 * 4 = 16040.
  // There is no bounds check: the point must lie inside a frame that is not empty.
  uint32_t rgb(int x, int y) const {
    const uint8_t* pixel = &bytes[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4];
    return (uint32_t{pixel[2]} << 16) | (uint32_t{pixel[1]} << 8) | pixel[0];
  }
};

Frame frame_of(GstSample* sample) {
  Frame frame;
  GstVideoInfo info;
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a Frame.
  EXPECT_TRUE(gst_video_info_from_caps(&info, gst_sample_get_caps(sample)));
  frame.width = GST_VIDEO_INFO_WIDTH(&info);
  frame.height = GST_VIDEO_INFO_HEIGHT(&info);
  frame.stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  frame.fps_n = GST_VIDEO_INFO_FPS_N(&info);
  frame.fps_d = GST_VIDEO_INFO_FPS_D(&info);
  frame.bytes = sample_bytes(sample);
  frame.pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample));
  return frame;
}

// Comparing colours as text makes a failure print 0xff0000 instead of 16711680. Leading zeros are
// dropped, so blue reads 0xff; that does no harm as both sides of a comparison go through here.
std::string hex(uint32_t rgb) {
  std::ostringstream out;
  out << "0x" << std::hex << rgb;
  return out.str();
}

// The download element that brings a source's frames to plain memory for the test's sink.
std::string download_for(const std::string& factory) {
  // The text ends in its own link sign so that it can be put straight in front of the next
  // element. dx9screencapsrc already delivers plain memory and gets an empty string.
  if (factory == "d3d11screencapturesrc") return "d3d11download ! ";
  if (factory == "d3d12screencapturesrc") return "d3d12download ! ";
  return "";
}

// source ! [download] ! fakesink with a tap, frames as BGRx in plain memory.
class CapturePipeline {
 public:
  // For dx9screencapsrc with num-buffers=5 this builds "dx9screencapsrc name=src num-buffers=5 !
  // video/x-raw,format=BGRx ! fakesink name=sink sync=false". The names src and sink are relied
  // on: the sink is looked up by its name, and bus errors are checked to come from src.
  CapturePipeline(const std::string& factory, const std::string& properties, const std::string& caps = "") {
    std::string description = factory + " name=src " + properties + " ! ";
    // The caps stand directly after the source, before any download, so they must name the
    // source's own kind of memory.
    if (!caps.empty()) description += caps + " ! ";
    description += download_for(factory) +
                   "video/x-raw,format=BGRx ! fakesink name=sink sync=false";
    pipeline_ = parse_pipeline(description);
    if (pipeline_) {
      // Sink and tap exist only if the description parsed; next() needs the tap.
      sink_ = element_by_name(pipeline_.get(), "sink");
      tap_ = std::make_unique<SampleTap>(sink_.get());
    }
  }
  ~CapturePipeline() {
    // Stopping the pipeline first ends its streaming threads while the tap still exists; the
    // members are destroyed after this body.
    if (pipeline_) set_state_and_wait(pipeline_.get(), GST_STATE_NULL);
  }

  GstElement* pipeline() const { return pipeline_.get(); }
  GstStateChangeReturn play() { return set_state_and_wait(pipeline_.get(), GST_STATE_PLAYING); }

  // The next frame, or an empty one when none came within the time-out.
  Frame next(std::chrono::milliseconds timeout = 5s) {
    SamplePtr sample = tap_->pull(timeout);
    return sample ? frame_of(sample.get()) : Frame{};
  }
  // The first frame within the time-out for which `wanted` holds.
  template <typename Predicate>
  Frame next_where(Predicate wanted, std::chrono::milliseconds timeout = 5s) {
    // Frames that do not match are dropped. Each pull waits up to a second, so the last one may
    // end a little after the deadline.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Frame frame = next(1s);
      // The width is tested first, so a predicate can read pixels without meeting an empty frame.
      if (frame.width > 0 && wanted(frame)) return frame;
    }
    return Frame{};
  }

 private:
  // Members are destroyed in reverse order: the tap goes before the sink it was made on, and the
  // sink before the pipeline.
  ElementPtr pipeline_;
  ElementPtr sink_;
  std::unique_ptr<SampleTap> tap_;
};

struct MonitorGeometry {
  int x, y, width, height;
};

// The server's monitors in its own order, as `xrandr --listmonitors` prints them.
std::vector<MonitorGeometry> server_monitors(const XvfbServer& x) {
  // A monitor's position in the result is used as its monitor-index, so the order of the listing
  // must be kept.
  std::istringstream lines(run_and_capture({"xrandr", "--display", x.display(), "--listmonitors"}));
  std::vector<MonitorGeometry> monitors;
  std::string line;
  std::getline(lines, line);  // "Monitors: N"
  while (std::getline(lines, line)) {
    // " 0: left 960/0x1080/0+0+0 ..."
    std::istringstream words(line);
    std::string index, name, geometry;
    words >> index >> name >> geometry;
    MonitorGeometry m{};
    // The starred fields skip the physical sizes and are not counted, hence four results.
    // "960/0x540/0+960+0" gives width 960, height 540, x 960 and y 0. A line of another shape is
    // left out.
    if (std::sscanf(geometry.c_str(), "%d/%*dx%d/%*d+%d+%d", &m.width, &m.height, &m.x, &m.y) == 4)
      monitors.push_back(m);
  }
  return monitors;
}

// GoogleTest makes a new fixture for each test, so windows and monitors never carry over from one
// to the next. The declaration order matters: the server must exist before the display connection
// is made, and the connection is closed before the server goes. Several tests rely on the
// 1920x1080 size.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  XvfbServer x_{1920, 1080};
  XvfbServer::Use use_{x_};
  TestDisplay display_{x_.display()};
};

struct WindowReadCase {
  const char* capture_api;
  uint32_t covered_pixel;  // what the capture shows where another window lies over the captured one
};

TEST_F(ScreenCaptureTest, WindowCaptureReadsTheWindowByItsId) {
  const WindowReadCase cases[] = {
      {"wgc", red},    // the window's own contents
      {"dxgi", blue},  // what the screen shows there
  };
  // The first window covers screen columns 100 to 499 and rows 100 to 399; the second starts at
  // (300, 250). In the first window's own coordinates the cover thus begins at (200, 150): (199,
  // 149) is the last point diagonally before it, and (350, 250), on screen (450, 350), lies under
  // it.
  uint32_t captured = display_.create_window(100, 100, 400, 300, red);
  uint32_t cover = display_.create_window(300, 250, 300, 200, blue);
  display_.raise(cover);
  for (const WindowReadCase& c : cases) {
    SCOPED_TRACE(c.capture_api);
    CapturePipeline capture("d3d11screencapturesrc",
                            std::string("capture-api=") + c.capture_api + " window-handle=" + std::to_string(captured));
    ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
    // Waits for the expected pixel because early frames may come before the windows are painted.
    // If it never shows, the frame is empty and the width check below stops the test before a
    // pixel is read.
    Frame frame = capture.next_where([&](const Frame& f) { return f.rgb(350, 250) == c.covered_pixel; });
    ASSERT_EQ(frame.width, 400);
    ASSERT_EQ(frame.height, 300);
    EXPECT_EQ(hex(frame.rgb(10, 10)), hex(red));
    EXPECT_EQ(hex(frame.rgb(199, 149)), hex(red));
    EXPECT_EQ(hex(frame.rgb(350, 250)), hex(c.covered_pixel));
  }
}

TEST_F(ScreenCaptureTest, WindowCaptureFollowsTheWindow) {
  uint32_t window = display_.create_window(50, 50, 320, 240, green);
  CapturePipeline capture("d3d11screencapturesrc", "capture-api=wgc window-handle=" + std::to_string(window));
  ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
  Frame first = capture.next();
  ASSERT_EQ(first.width, 320);
  ASSERT_EQ(first.height, 240);

  // Larger, and partly off the screen: the frames take the new size and still show the whole window.
  display_.move_resize(window, 1700, 900, 640, 360);
  Frame resized = capture.next_where([](const Frame& f) { return f.width == 640 && f.height == 360; });
  ASSERT_EQ(resized.width, 640);
  // A second wait, because frames can have the new size before the added area is painted green.
  Frame painted = capture.next_where([](const Frame& f) { return f.width == 640 && f.rgb(630, 350) == green; });
  EXPECT_EQ(hex(painted.rgb(630, 350)), hex(green));
  EXPECT_EQ(hex(painted.rgb(5, 5)), hex(green));
}

TEST_F(ScreenCaptureTest, MonitorIndexSelectsThatMonitorsRectangle) {
  // The two monitors differ in height, so a source that picks the wrong one shows it in the frame
  // size as well as in the colour. Yellow fills the left half of the screen and blue the right
  // half.
  x_.add_monitor("left", 0, 0, 960, 1080);
  x_.add_monitor("right", 960, 0, 960, 540);
  display_.create_window(0, 0, 960, 1080, yellow);
  display_.create_window(960, 0, 960, 1080, blue);
  // The list is read back from the server instead of assumed, as it may hold the whole screen's
  // output besides the two added here.
  std::vector<MonitorGeometry> monitors = server_monitors(x_);
  ASSERT_GE(monitors.size(), 2u);

  for (const char* factory : {"d3d11screencapturesrc", "d3d12screencapturesrc", "dx9screencapsrc"}) {
    for (size_t index = 0; index < monitors.size(); ++index) {
      const MonitorGeometry& m = monitors[index];
      SCOPED_TRACE(std::string(factory) + " monitor-index=" + std::to_string(index));
      CapturePipeline capture(factory, "monitor-index=" + std::to_string(index));
      ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
      Frame frame = capture.next();
      EXPECT_EQ(frame.width, m.width);
      EXPECT_EQ(frame.height, m.height);
      // The size checks above have already reported a missing frame; reading its pixels would
      // index an empty vector.
      if (frame.width == 0) continue;
      // Each corner of the frame is the colour of the screen at that corner of the monitor.
      const int right = frame.width - 1, bottom = frame.height - 1;
      // The colours change at column 960. The right monitor starts there, so both its corners are
      // blue; the left one ends at 0 + 959 and is yellow at both; a monitor over the whole screen
      // is yellow at the first corner and blue at the last, column 1919.
      EXPECT_EQ(hex(frame.rgb(0, 0)), hex(m.x < 960 ? yellow : blue));
      EXPECT_EQ(hex(frame.rgb(right, bottom)), hex(m.x + right < 960 ? yellow : blue));
    }
  }
}

TEST_F(ScreenCaptureTest, DefaultMonitorIsThePrimaryOne) {
  x_.add_monitor("left", 0, 0, 960, 1080);
  int status = 0;
  run_and_capture({"xrandr", "--display", x_.display(), "--setmonitor", "right", "800/0x600/0+960+0", "none"}, &status);
  ASSERT_EQ(status, 0);
  // Whether this made the output primary is judged from the listing below, not from the status.
  run_and_capture({"xrandr", "--display", x_.display(), "--output", "screen", "--primary"}, &status);
  CapturePipeline capture("d3d11screencapturesrc", "");
  ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
  Frame frame = capture.next();
  // Without a primary monitor the first one counts; the whole-screen output is primary here.
  std::vector<MonitorGeometry> monitors = server_monitors(x_);
  ASSERT_FALSE(monitors.empty());
  std::string listing = run_and_capture({"xrandr", "--display", x_.display(), "--listmonitors"});
  // The listing marks the primary monitor with a star in front of its name. The expected width
  // follows from that: 1920 with the star on the screen output, else the first monitor's width.
  const bool screen_is_primary = listing.find("*screen") != std::string::npos;
  EXPECT_EQ(frame.width, screen_is_primary ? 1920 : monitors[0].width) << listing;
}

struct OpenFailureCase {
  const char* name;
  const char* factory;
  // A std::string because one row contains a window id known only at run time.
  std::string properties;
  bool without_display;
  // A part of the bus message is enough; the rest of its text is not checked.
  const char* message;
};

TEST_F(ScreenCaptureTest, UnreachableTargetsFailTheStateChangeWithABusError) {
  // Creating and destroying a window gives an id that the server really handed out and that no
  // longer names a window.
  uint32_t closed = display_.create_window(0, 0, 100, 100, red);
  display_.destroy(closed);
  // 4294967296000 is 1000 times 2 to the power of 32, so its low 32 bits are zero. Cut down to 32
  // bits it would become handle 0, which means no window, and the source would capture a monitor
  // instead of failing. The rows with monitor-index 1 and 2 rely on no monitor having been added
  // in this test.
  const OpenFailureCase cases[] = {
      {"no display", "d3d11screencapturesrc", "", true, "Could not open the X display."},
      {"no display (d3d12)", "d3d12screencapturesrc", "", true, "Could not open the X display."},
      {"no display (dx9)", "dx9screencapsrc", "", true, "Could not open the X display."},
      {"closed window", "d3d11screencapturesrc", "capture-api=wgc window-handle=" + std::to_string(closed), false,
       "does not exist"},
      {"id beyond X ids", "d3d11screencapturesrc", "window-handle=4294967296000", false, "does not exist"},
      {"no such monitor", "d3d11screencapturesrc", "monitor-index=7", false, "Monitor 7 does not exist"},
      {"no such monitor (d3d12)", "d3d12screencapturesrc", "monitor-index=1", false, "Monitor 1 does not exist"},
      {"no such monitor (dx9)", "dx9screencapsrc", "monitor-index=2", false, "Monitor 2 does not exist"},
  };
  for (const OpenFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied into a string because unsetenv may invalidate the pointer that getenv returns. The
    // variable is put back before the first ASSERT, so a failing row cannot leave it unset.
    std::string saved = std::getenv("DISPLAY");
    if (c.without_display) ::unsetenv("DISPLAY");
    CapturePipeline capture(c.factory, c.properties);
    EXPECT_EQ(capture.play(), GST_STATE_CHANGE_FAILURE);
    ::setenv("DISPLAY", saved.c_str(), 1);
    std::optional<BusError> error = wait_for_error(capture.pipeline(), 2s);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->source, "src");
    EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
  }
}

TEST_F(ScreenCaptureTest, ClosingTheCapturedWindowIsABusError) {
  uint32_t window = display_.create_window(10, 10, 200, 100, red);
  CapturePipeline capture("d3d11screencapturesrc", "capture-api=wgc window-handle=" + std::to_string(window));
  ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
  // A frame must have arrived before the window is destroyed; otherwise the error could come from
  // opening the window, which has a different message.
  ASSERT_GT(capture.next().width, 0);
  display_.destroy(window);
  std::optional<BusError> error = wait_for_error(capture.pipeline(), 5s);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->source, "src");
  EXPECT_NE(error->message.find("is gone"), std::string::npos) << error->message;
}

// A minimised (unmapped) window has no pixels to read; the stream goes on with the last picture.
TEST_F(ScreenCaptureTest, UnmappedWindowKeepsTheLastPicture) {
  uint32_t window = display_.create_window(10, 10, 200, 100, green);
  CapturePipeline capture("d3d11screencapturesrc", "capture-api=wgc window-handle=" + std::to_string(window));
  ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
  // The picture has to be painted before the window is unmapped, since it is this last picture
  // that must be repeated.
  ASSERT_EQ(hex(capture.next_where([](const Frame& f) { return f.rgb(100, 50) == green; }).rgb(100, 50)), hex(green));
  display_.unmap(window);
  // Ten frames, because the first of them may have been captured before the unmapping took effect.
  for (int i = 0; i < 10; ++i) {
    Frame frame = capture.next(2s);
    ASSERT_EQ(frame.width, 200);
    EXPECT_EQ(hex(frame.rgb(100, 50)), hex(green));
  }
  // A time-out of zero looks at what is already on the bus without waiting.
  EXPECT_FALSE(wait_for_error(capture.pipeline(), 0ms).has_value());
}

TEST_F(ScreenCaptureTest, FrameRateIsTheOneDownstreamAsksFor) {
  for (int fps : {15, 30, 60}) {
    SCOPED_TRACE("framerate " + std::to_string(fps));
    CapturePipeline capture("d3d11screencapturesrc", "monitor-index=0",
                            "video/x-raw(memory:D3D11Memory),framerate=" + std::to_string(fps) + "/1");
    ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
    Frame previous = capture.next();
    ASSERT_EQ(previous.fps_n, fps);
    ASSERT_EQ(previous.fps_d, 1);
    // Frames sit on the rate's grid of the running time (a slow moment skips slots, never shifts them).
    const GstClockTime slot = GST_SECOND / fps;
    for (int i = 0; i < 10; ++i) {
      Frame frame = capture.next();
      // Also keeps the unsigned subtraction below from wrapping round.
      ASSERT_GT(frame.pts, previous.pts);
      const GstClockTime step = frame.pts - previous.pts;
      const double slots = static_cast<double>(step) / slot;
      // Any whole number of slots passes, so a skipped frame is no failure. At 30 frames per
      // second a step of 66666667 ns is 2.00000002 slots; the tolerance takes up such rounding,
      // while a step of one and a half slots fails.
      EXPECT_NEAR(slots, std::round(slots), 0.01) << "step " << step;
      previous = frame;
    }
  }
}

TEST_F(ScreenCaptureTest, FrameRatesAboveSixtyAreNotOffered) {
  ElementPtr source = make_element("d3d11screencapturesrc");
  // A live source gives no data in PAUSED, and GStreamer reports that as NO_PREROLL instead of
  // success. The source is taken this far because the size check below needs it started.
  ASSERT_EQ(set_state_and_wait(source.get(), GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
  GstPtr<GstPad> pad(gst_element_get_static_pad(source.get(), "src"));
  // Asked without a filter, so the answer is the full range the pad offers. 60/1 must be in it and
  // 61/1 must not.
  CapsPtr offered(gst_pad_query_caps(pad.get(), nullptr));
  CapsPtr sixty(gst_caps_from_string("video/x-raw(memory:D3D11Memory), framerate=60/1"));
  CapsPtr above(gst_caps_from_string("video/x-raw(memory:D3D11Memory), framerate=61/1"));
  EXPECT_TRUE(gst_caps_can_intersect(offered.get(), sixty.get()));
  EXPECT_FALSE(gst_caps_can_intersect(offered.get(), above.get()));
  // Started, the source offers the monitor's size.
  CapsPtr size(gst_caps_from_string("video/x-raw(memory:D3D11Memory), width=1920, height=1080"));
  EXPECT_TRUE(gst_caps_can_intersect(offered.get(), size.get())) << gst_caps_to_string(offered.get());
  set_state_and_wait(source.get(), GST_STATE_NULL);
}

TEST_F(ScreenCaptureTest, ShowCursorDrawsThePointerIntoTheFrames) {
  // The window sits at the screen's origin, so the pointer has the same coordinates in the frame
  // as on the screen. On plain white, any other colour near it comes from the pointer.
  uint32_t window = display_.create_window(0, 0, 200, 200, white);
  display_.warp_pointer(100, 100);
  for (bool show : {false, true}) {
    SCOPED_TRACE(show ? "show-cursor=true" : "show-cursor=false");
    CapturePipeline capture("d3d11screencapturesrc", std::string("capture-api=wgc show-cursor=") +
                                                         (show ? "true" : "false") +
                                                         " window-handle=" + std::to_string(window));
    ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
    Frame frame = capture.next();
    ASSERT_EQ(frame.width, 200);
    int changed = 0;
    // Counts the pixels that are not white in the 40 by 40 square around (100, 100). The run
    // without the cursor must find none, which shows that the pixels counted in the other run are
    // the pointer's.
    for (int y = 80; y < 120; ++y)
      for (int x = 80; x < 120; ++x) changed += frame.rgb(x, y) != white;
    if (show) {
      EXPECT_GT(changed, 10);
    } else {
      EXPECT_EQ(changed, 0);
    }
  }
}

TEST_F(ScreenCaptureTest, NumBuffersEndsTheStream) {
  CapturePipeline capture("dx9screencapsrc", "num-buffers=5");
  ASSERT_NE(capture.play(), GST_STATE_CHANGE_FAILURE);
  std::optional<BusError> error;
  // Checks that the end of stream arrives, not how many frames came before it. A bus error ends up
  // in the message, so it can be told from a time-out.
  EXPECT_TRUE(wait_for_eos(capture.pipeline(), 10s, &error)) << (error ? error->message : "time-out");
}

// Frames are taken from one pool that has frames ready before the first is read and gets them back: fresh
// allocations of full frames made a long live stream's memory creep up a frame at a time.
TEST_F(ScreenCaptureTest, FramesComeFromOneReadyPoolAndAreReused) {
  // Written by the probe on the streaming thread and read by the test at the end, hence the mutex.
  // The buffer pointers are kept only to count distinct frames and are not followed later.
  struct Seen {
    std::mutex mutex;
    std::set<GstBufferPool*> pools;
    std::set<GstBuffer*> buffers;
    guint ready = 0;
    int frames = 0;
    int unpooled = 0;
    int first_unpooled = -1;
  } seen;
  ElementPtr pipeline = parse_pipeline("dx9screencapsrc name=src num-buffers=60 ! fakesink sync=false");
  ASSERT_TRUE(pipeline);
  ElementPtr source = element_by_name(pipeline.get(), "src");
  GstPad* pad = gst_element_get_static_pad(source.get(), "src");
  // Added before the pipeline plays, so that the first frame is counted too. The probe sees the
  // buffers as they leave the source.
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto& seen = *static_cast<Seen*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        std::lock_guard<std::mutex> lock(seen.mutex);
        ++seen.frames;
        if (buffer->pool == nullptr) {
          // Frames are counted before this point, so the number kept is 1 for the very first
          // frame. Only the first buffer without a pool sets it.
          if (seen.unpooled++ == 0) seen.first_unpooled = seen.frames;
          return GST_PAD_PROBE_OK;
        }
        // True only the first time a pool is seen, so its settings are read once. The config is a
        // copy and has to be freed.
        if (seen.pools.insert(buffer->pool).second) {
          GstStructure* config = gst_buffer_pool_get_config(buffer->pool);
          guint size = 0, min = 0, max = 0;
          gst_buffer_pool_config_get_params(config, nullptr, &size, &min, &max);
          // The minimum is the number of buffers a pool allocates when it is activated. It is kept
          // for the last new pool, which is the single one if the pool count below holds.
          seen.ready = min;
          gst_structure_free(config);
        }
        seen.buffers.insert(buffer);
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  gst_object_unref(pad);
  ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::optional<BusError> error;
  EXPECT_TRUE(wait_for_eos(pipeline.get(), 10s, &error)) << (error ? error->message : "time-out");
  // Stops the streaming thread before the results are read.
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);

  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.frames, 60);
  // The first frame leaves as a copy: the source's base class stamps its decoding time on it, and the source
  // itself still holds the original as its last picture.
  EXPECT_LE(seen.unpooled, 1) << "the first at frame " << seen.first_unpooled;
  // One pool over the whole run means that the source does not replace it along the way.
  EXPECT_EQ(seen.pools.size(), 1u);
  EXPECT_GE(seen.ready, 4u);
  // A sink that lets go of each frame at once needs no more frames than were made ready.
  EXPECT_LE(seen.buffers.size(), static_cast<std::size_t>(seen.ready));
}

// The live source switch: block the source's pad, take the source to NULL, aim it elsewhere and bring it
// back with its parent's state, while the rest of the pipeline keeps playing.
TEST_F(ScreenCaptureTest, RetargetingInNullWhilePlayingResumesOnTheNewTarget) {
  x_.add_monitor("left", 0, 0, 960, 1080);
  // Yellow fills the added monitor; both windows lie to the right of column 960, outside it. Each
  // target thus has a colour that the others do not show.
  display_.create_window(0, 0, 960, 1080, yellow);
  uint32_t first = display_.create_window(1000, 100, 320, 240, red);
  uint32_t second = display_.create_window(1000, 500, 800, 450, blue);

  // The convert step brings sources of 320x240, 800x450 and monitor size to one 640x360 output, so
  // a retarget changes the caps before it but not at the sink. Borders may be added to keep the
  // aspect ratio, so the test reads the centre, which is inside the picture in each case.
  ElementPtr pipeline = parse_pipeline(
      "d3d11screencapturesrc name=src capture-api=wgc window-handle=" + std::to_string(first) +
      " ! tee name=video_tee ! queue name=queue_main ! d3d11convert ! "
      "video/x-raw(memory:D3D11Memory),format=BGRx,width=640,height=360,framerate=30/1 ! d3d11download ! "
      "fakesink name=sink sync=false");
  ASSERT_TRUE(pipeline);
  ElementPtr source = element_by_name(pipeline.get(), "src");
  ElementPtr sink = element_by_name(pipeline.get(), "sink");
  SampleTap tap(sink.get());
  ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  auto center_colour = [&](std::chrono::milliseconds timeout) {
    SamplePtr sample = tap.pull(timeout);
    // Text that equals no colour, so a time-out fails the comparison and shows up as such in the
    // report.
    if (!sample) return std::string("no frame");
    Frame frame = frame_of(sample.get());
    EXPECT_EQ(frame.width, 640);
    EXPECT_EQ(frame.height, 360);
    return hex(frame.rgb(320, 180));
  };
  auto wait_for_colour = [&](uint32_t rgb) {
    std::string seen;
    // Frames of the former target may still be queued after a switch, so up to 50 are looked at.
    // The last colour seen is returned, which lets a failure show what came instead.
    for (int i = 0; i < 50 && seen != hex(rgb); ++i) seen = center_colour(1s);
    return seen;
  };
  ASSERT_EQ(wait_for_colour(red), hex(red));

  struct Target {
    // The field types must match the properties, uint64 and int, because g_object_set takes
    // variable arguments and reads each one by the property's type.
    guint64 window;
    int monitor;
    uint32_t colour;
  };
  // Goes from window to window, from window to monitor and back to the first window. Handle 0
  // clears the window, so the monitor index counts.
  for (const Target& target : {Target{second, 0, blue}, Target{0, 0, yellow}, Target{first, 0, red}}) {
    SCOPED_TRACE("window " + std::to_string(target.window));
    GstPtr<GstPad> pad(gst_element_get_static_pad(source.get(), "src"));
    // Returning OK from a blocking probe keeps the pad blocked until the probe is removed, so
    // nothing flows downstream while the source is changed.
    gulong probe = gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr, nullptr);
    ASSERT_NE(gst_element_set_state(source.get(), GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);
    g_object_set(source.get(), "window-handle", target.window, "monitor-index", target.monitor, nullptr);
    // The source was stopped alone while its parent plays on, so it must be brought back to the
    // parent's state. The pad is unblocked only after that.
    EXPECT_TRUE(gst_element_sync_state_with_parent(source.get()));
    gst_pad_remove_probe(pad.get(), probe);
    EXPECT_EQ(wait_for_colour(target.colour), hex(target.colour));
  }
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
}

}  // namespace
}  // namespace kelvane::testing
