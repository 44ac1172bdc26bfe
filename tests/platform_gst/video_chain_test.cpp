// The video chains of the live stream, preview and recording, built from the stand-ins as the live stream
// builds them, under Xvfb; and the conversion and download elements one at a time.
#include <gst/check/gstharness.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gst_test_support.hpp"
#include "platform/gst/frame_work_threads.hpp"
#include "platform/gst/rgb_to_yuv420.hpp"
#include "support/display_server.hpp"
#include "test_display.hpp"

namespace kelvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t red = 0xff0000;

// The buffer is two fifths of the bitrate in integer arithmetic: 3500 gives 1400 and 20000 gives
// 8000. With both in kilobits, that holds 0.4 seconds of stream at any rate. The text starts and
// ends without a space, so callers add their own around it.
std::string live_tuning(unsigned bitrate, int gop) {
  return "bitrate=" + std::to_string(bitrate) + " vbv-buffer-size=" + std::to_string(2 * bitrate / 5) +
         " preset=low-latency-hp gop-size=" + std::to_string(gop) +
         " b-adapt=false aud=false rc-mode=cbr bframes=0 zerolatency=true";
}

struct Rgb {
  int r, g, b;
};

// A decoded frame's pixel, read through videoconvert to BGRx by the pipeline.
Rgb pixel(GstSample* sample, int x, int y) {
  // Works for packed formats of four bytes a pixel only. The row start comes from the stride in
  // the sample's caps, not from the width.
  GstVideoInfo info;
  gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
  std::vector<uint8_t> bytes = sample_bytes(sample);
  // BGRx stores blue first, so red is the third byte of the pixel.
  const uint8_t* p = &bytes[static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + x * 4];
  return Rgb{p[2], p[1], p[0]};
}

// Each channel is judged on its own, because lossy coding and halved chroma shift a flat colour
// slightly. With the default of 24, pure red passes when red is at least 231 and green and blue
// are at most 24.
bool close_to(Rgb seen, uint32_t rgb, int tolerance = 24) {
  return std::abs(seen.r - static_cast<int>((rgb >> 16) & 0xff)) <= tolerance &&
         std::abs(seen.g - static_cast<int>((rgb >> 8) & 0xff)) <= tolerance &&
         std::abs(seen.b - static_cast<int>(rgb & 0xff)) <= tolerance;
}

std::string caps_of(GstElement* element, const char* pad_name) {
  GstPtr<GstPad> pad(gst_element_get_static_pad(element, pad_name));
  CapsPtr caps(gst_pad_get_current_caps(pad.get()));
  // A pad that has not negotiated has no caps. The empty result makes a later find() miss, so the
  // test fails with a message instead of reading through null.
  if (!caps) return "";
  gchar* text = gst_caps_to_string(caps.get());
  std::string result = text;
  g_free(text);
  return result;
}

// The order of the members matters: the server is constructed first because the other two are
// initialised from it. Destruction runs in reverse, so the X client disconnects before the server
// object goes away.
class VideoChainTest : public ::testing::Test {
 protected:
  XvfbServer x_{1920, 1080};
  XvfbServer::Use use_{x_};
  TestDisplay display_{x_.display()};
};

// The zero-copy chain to the encoder, with the preview and recording branches on the same tee.
TEST_F(VideoChainTest, ZeroCopyChainWithPreviewAndRecordingBranches) {
  // A 4:3 window in a 16:9 stream: kept in shape, with black borders on either side.
  uint32_t window = display_.create_window(100, 100, 800, 600, red);
  // A queue at the head of each branch gives it a thread of its own, so the branches run side by
  // side. The two side branches leak downstream: when full they drop their oldest frames instead
  // of blocking the tee and with it the encoder branch. Zero switches off the preview queue's time
  // and byte limits, leaving two frames as its only bound.
  ElementPtr pipeline = parse_pipeline(
      "d3d11screencapturesrc name=d3d11screencapturesrc show-cursor=true capture-api=wgc window-handle=" +
      std::to_string(window) +
      " ! tee name=video_tee "
      "video_tee. ! queue name=queue_main ! d3d11convert name=d3d11convert ! capsfilter name=d3d11_capsfilter "
      "caps=\"video/x-raw(memory:D3D11Memory),format=NV12,width=1280,height=720,framerate=30/1\" ! "
      "nvd3d11h264enc name=videoenc " + live_tuning(3500, 60) +
      " ! capsfilter name=h264_capsfilter caps=video/x-h264,profile=high ! h264parse ! avdec_h264 ! videoconvert ! "
      "video/x-raw,format=BGRx ! fakesink name=decoded sync=false "
      "video_tee. ! queue name=preview_queue leaky=downstream max-size-buffers=2 max-size-time=0 max-size-bytes=0 ! "
      "d3d11download name=preview_download ! videoconvert ! videoscale ! videorate ! "
      "video/x-raw,width=1920,height=1080,framerate=15/1 ! jpegenc quality=90 ! fakesink name=preview sync=false "
      "video_tee. ! queue name=rec_queue max-size-buffers=300 leaky=downstream ! d3d11download name=rec_download ! "
      "videoconvert ! videoscale ! video/x-raw,width=1920,height=1080 ! videoconvert ! nvh264enc name=rec_enc " +
      live_tuning(20000, 120) + " ! h264parse ! fakesink name=recorded sync=false");
  ASSERT_TRUE(pipeline);
  ElementPtr decoded_sink = element_by_name(pipeline.get(), "decoded");
  ElementPtr preview_sink = element_by_name(pipeline.get(), "preview");
  ElementPtr recorded_sink = element_by_name(pipeline.get(), "recorded");
  // The taps are attached while the pipeline is still stopped, before the state change that sets
  // data flowing.
  SampleTap decoded(decoded_sink.get());
  SampleTap preview(preview_sink.get());
  SampleTap recorded(recorded_sink.get());
  ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // Gives the red window up to 60 frames, two seconds of stream, to appear in the centre. Running
  // out of tries does not fail here: the last frame pulled goes on to the expectations below,
  // which report what is wrong with it.
  SamplePtr frame;
  for (int i = 0; i < 60; ++i) {
    frame = decoded.pull(5s);
    ASSERT_TRUE(frame) << "no decoded frame";
    if (close_to(pixel(frame.get(), 640, 360), red)) break;
  }
  EXPECT_EQ(sample_size(frame.get()), std::make_pair(1280, 720));
  EXPECT_TRUE(close_to(pixel(frame.get(), 640, 360), red));
  // Fitting 800x600 into 1280x720 scales by 1.2 to 960x720, leaving 320 columns to share. The
  // borders are therefore x 0 to 159 and 1120 to 1279, and the probes at 20 and 1260 sit well
  // clear of the blurred edges.
  EXPECT_TRUE(close_to(pixel(frame.get(), 20, 360), 0x000000));   // border
  EXPECT_TRUE(close_to(pixel(frame.get(), 1260, 360), 0x000000));  // border
  EXPECT_TRUE(close_to(pixel(frame.get(), 200, 360), red));       // 960 wide, from x = 160

  ElementPtr encoder = element_by_name(pipeline.get(), "videoenc");
  // The picture alone cannot show whether a copy to system memory happened on the way. The caps
  // agreed on the encoder's input pad do, since they name the memory the frames arrive in.
  EXPECT_NE(caps_of(encoder.get(), "sink").find("video/x-raw(memory:D3D11Memory)"), std::string::npos);
  EXPECT_NE(caps_of(encoder.get(), "sink").find("NV12"), std::string::npos);

  SamplePtr jpeg = preview.pull(5s);
  ASSERT_TRUE(jpeg) << "no preview frame";
  std::vector<uint8_t> jpeg_bytes = sample_bytes(jpeg.get());
  // Must be an ASSERT, as the next lines index the first two bytes.
  ASSERT_GE(jpeg_bytes.size(), 2u);
  // A JPEG stream opens with the start-of-image marker, bytes ff d8.
  EXPECT_EQ(jpeg_bytes[0], 0xff);
  EXPECT_EQ(jpeg_bytes[1], 0xd8);
  EXPECT_EQ(sample_size(jpeg.get()), std::make_pair(1920, 1080));

  // This branch ends after the parser, so the sample is still H.264 and only its size is checked,
  // not its pixels.
  SamplePtr recording = recorded.pull(5s);
  ASSERT_TRUE(recording) << "no recorded frame";
  EXPECT_EQ(sample_size(recording.get()), std::make_pair(1920, 1080));

  // A zero wait looks only for an error that has already been posted. Asked last, it covers all
  // three branches after each has delivered.
  EXPECT_FALSE(wait_for_error(pipeline.get(), 0ms).has_value());
  // GStreamer requires elements to be in the NULL state before their last reference is dropped,
  // and the smart pointers drop theirs at the end of the scope.
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
}

// A quality change while live: new caps on the filter before the encoder, new rate on the encoder.
TEST_F(VideoChainTest, QualityChangeWhilePlayingRenegotiatesTheZeroCopyChain) {
  ElementPtr pipeline = parse_pipeline(
      "d3d11screencapturesrc capture-api=wgc monitor-index=0 ! tee name=video_tee video_tee. ! queue ! d3d11convert ! "
      "capsfilter name=d3d11_capsfilter caps=\"video/x-raw(memory:D3D11Memory),format=NV12,width=1280,height=720,"
      "framerate=30/1\" ! nvd3d11h264enc name=videoenc " + live_tuning(3500, 60) +
      " ! video/x-h264,profile=high ! h264parse ! avdec_h264 ! fakesink name=decoded sync=false");
  ASSERT_TRUE(pipeline);
  // The sink discards what it receives and, with sync=false, does not wait for the clock, so
  // frames can be pulled as fast as they are decoded.
  ElementPtr sink = element_by_name(pipeline.get(), "decoded");
  SampleTap decoded(sink.get());
  ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  SamplePtr first = decoded.pull(5s);
  ASSERT_TRUE(first);
  // Pins down the starting size, so that the later 1920x1080 can only come from the change made
  // below.
  EXPECT_EQ(sample_size(first.get()), std::make_pair(1280, 720));

  ElementPtr filter = element_by_name(pipeline.get(), "d3d11_capsfilter");
  ElementPtr encoder = element_by_name(pipeline.get(), "videoenc");
  // The buffer keeps live_tuning's ratio: 2 * 8000 / 5 = 3200. g_object_set takes untyped
  // arguments, so each literal must have the property's own type, hence the unsigned suffix on the
  // first two and its absence on gop-size. The null ends the list.
  g_object_set(encoder.get(), "bitrate", 8000u, "vbv-buffer-size", 3200u, "gop-size", 120, nullptr);
  CapsPtr caps(gst_caps_from_string(
      "video/x-raw(memory:D3D11Memory),format=NV12,width=1920,height=1080,framerate=60/1"));
  // Replacing the filter's caps makes the elements upstream negotiate again while data flows. The
  // converter has to start producing the new size, and the encoder has to accept it without the
  // pipeline being stopped.
  g_object_set(filter.get(), "caps", caps.get(), nullptr);

  std::pair<int, int> size;
  // Frames of the old size may still be in the queue, the encoder and the decoder, so they come
  // out first and are skipped. The size starts at 0x0, which guarantees at least one pull. If the
  // new size never comes, the loop ends after 100 frames and the expectation below fails with the
  // last size seen.
  for (int i = 0; i < 100 && size != std::make_pair(1920, 1080); ++i) {
    SamplePtr sample = decoded.pull(5s);
    ASSERT_TRUE(sample);
    size = sample_size(sample.get());
  }
  EXPECT_EQ(size, std::make_pair(1920, 1080));
  // The decoded size says nothing about the rate, so that half of the change is read from the
  // encoder's input caps.
  EXPECT_NE(caps_of(encoder.get(), "sink").find("framerate=(fraction)60/1"), std::string::npos)
      << caps_of(encoder.get(), "sink");
  EXPECT_FALSE(wait_for_error(pipeline.get(), 0ms).has_value());
  set_state_and_wait(pipeline.get(), GST_STATE_NULL);
}

// Each chain ends in an exclamation mark and a space because the caps filter's text is joined
// straight onto it.
struct MonitorPathCase {
  const char* name;
  const char* chain;  // between queue_main and the encoder
};

// The download path behind the Direct3D 12 source, and the plain path behind the DirectX 9 source.
TEST_F(VideoChainTest, MonitorSourcesReachTheSystemMemoryEncoder) {
  const MonitorPathCase cases[] = {
      {"d3d12screencapturesrc", "d3d12download ! videoconvert ! videoscale ! "},
      {"dx9screencapsrc", "videoconvert ! videoscale ! "},
  };
  for (const MonitorPathCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike the zero-copy chain, the filter here asks for plain video/x-raw, so frames must be in
    // system memory by then. The Direct3D 12 case needs a download element for that, while the
    // other source goes straight to videoconvert.
    ElementPtr pipeline = parse_pipeline(
        std::string(c.name) + " show-cursor=true monitor-index=0 ! tee name=video_tee video_tee. ! queue ! " + c.chain +
        "capsfilter caps=video/x-raw,format=NV12,width=1280,height=720,framerate=30/1 ! nvh264enc " +
        live_tuning(3500, 60) + " ! video/x-h264,profile=high ! h264parse ! avdec_h264 ! fakesink name=decoded "
        "sync=false");
    ASSERT_TRUE(pipeline);
    ElementPtr sink = element_by_name(pipeline.get(), "decoded");
    SampleTap decoded(sink.get());
    ASSERT_NE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    SamplePtr frame = decoded.pull(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(sample_size(frame.get()), std::make_pair(1280, 720));
    // Stops this case's pipeline before the next one is built, so the two sources do not run at
    // the same time.
    set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  }
}

// --- one element at a time ---

struct HarnessFree {
  // Teardown also shuts down the element under test and frees the harness, so h->element and
  // h->sinkpad must not be used after the pointer is gone.
  void operator()(GstHarness* harness) const { gst_harness_teardown(harness); }
};
using HarnessPtr = std::unique_ptr<GstHarness, HarnessFree>;

// The caller owns the returned buffer; pushing it into a harness hands that reference over. Rows
// have no padding, and the lowest byte of the colour goes first: 0x20c040 is stored as 40 c0 20
// ff.
GstBuffer* solid_bgrx(int width, int height, uint32_t rgb) {
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, static_cast<gsize>(width) * height * 4, nullptr);
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_WRITE);
  for (gsize i = 0; i < map.size; i += 4) {
    map.data[i] = rgb & 0xff;
    map.data[i + 1] = (rgb >> 8) & 0xff;
    map.data[i + 2] = (rgb >> 16) & 0xff;
    map.data[i + 3] = 0xff;
  }
  gst_buffer_unmap(buffer, &map);
  // Stamped as the first frame of a 30 fps stream, with a duration of a thirtieth of a second.
  GST_BUFFER_PTS(buffer) = 0;
  GST_BUFFER_DURATION(buffer) = GST_SECOND / 30;
  return buffer;
}

// Takes rows to be exactly width * 4 bytes, as solid_bgrx writes them, so it suits only unpadded
// BGRx buffers. The coordinates must lie inside the picture, since nothing checks them.
Rgb bgrx_pixel(GstBuffer* buffer, int width, int x, int y) {
  GstMapInfo map;
  gst_buffer_map(buffer, &map, GST_MAP_READ);
  const uint8_t* p = map.data + (static_cast<size_t>(y) * width + x) * 4;
  // The pixel is copied out before unmapping, after which p no longer points at readable memory.
  Rgb rgb{p[2], p[1], p[0]};
  gst_buffer_unmap(buffer, &map);
  return rgb;
}

// The pixel aspect ratio is fixed at 1/1 so that a change of shape between input and output cannot
// be absorbed by non-square pixels. It has to show up as borders or stretching.
std::string featured_bgrx(int width, int height) {
  return "video/x-raw(memory:D3D11Memory),format=BGRx,width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=30/1,pixel-aspect-ratio=1/1";
}

// The middle filter forces NV12, so the first converter goes to YUV and the second comes back. The
// picture is one flat colour, so halving the chroma resolution loses nothing and only rounding
// remains.
TEST(D3D11Convert, ConvertsColourThroughNV12AndBack) {
  HarnessPtr h(gst_harness_new_parse(
      "d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12,width=64,height=48 ! d3d11convert"));
  gst_harness_set_src_caps_str(h.get(), featured_bgrx(64, 48).c_str());
  gst_harness_set_sink_caps_str(h.get(), featured_bgrx(64, 48).c_str());
  GstBuffer* out = gst_harness_push_and_pull(h.get(), solid_bgrx(64, 48, 0x20c040));
  ASSERT_NE(out, nullptr);
  // The three channels differ by more than the tolerance, so a mix-up shows: swapping red 0x20 and
  // blue 0x40 would be off by 32 where 8 is allowed.
  EXPECT_TRUE(close_to(bgrx_pixel(out, 64, 32, 24), 0x20c040, 8));
  gst_buffer_unref(out);
}

// The left_edge colour is what a pixel near the left side must show: black where a border was
// added, the picture's red where it was stretched.
struct BorderCase {
  bool add_borders;
  uint32_t left_edge;
};

// Going from 64x48 to 128x48 doubles only the width. With borders the picture keeps its 64
// columns, at x 32 to 95, so x = 2 is black; without them it is stretched over the whole width and
// x = 2 is red. The centre is red either way.
TEST(D3D11Convert, ScalesWithOrWithoutBorders) {
  for (const BorderCase c : {BorderCase{true, 0x000000}, BorderCase{false, red}}) {
    SCOPED_TRACE(c.add_borders ? "add-borders=true" : "add-borders=false");
    HarnessPtr h(gst_harness_new("d3d11convert"));
    g_object_set(h->element, "add-borders", c.add_borders, nullptr);
    gst_harness_set_src_caps_str(h.get(), featured_bgrx(64, 48).c_str());
    gst_harness_set_sink_caps_str(h.get(), featured_bgrx(128, 48).c_str());
    GstBuffer* out = gst_harness_push_and_pull(h.get(), solid_bgrx(64, 48, red));
    ASSERT_NE(out, nullptr);
    // Checked before any pixel is read, because bgrx_pixel trusts the width it is given.
    ASSERT_EQ(gst_buffer_get_size(out), 128u * 48 * 4);
    EXPECT_TRUE(close_to(bgrx_pixel(out, 128, 64, 24), red, 4));
    EXPECT_TRUE(close_to(bgrx_pixel(out, 128, 2, 24), c.left_edge, 4));
    gst_buffer_unref(out);
  }
}

TEST(D3D11Convert, SameCapsPassTheBufferThrough) {
  HarnessPtr h(gst_harness_new("d3d11convert"));
  gst_harness_set_src_caps_str(h.get(), featured_bgrx(32, 32).c_str());
  gst_harness_set_sink_caps_str(h.get(), featured_bgrx(32, 32).c_str());
  GstBuffer* in = solid_bgrx(32, 32, red);
  // Pushing consumes one reference, so an extra one is taken to keep the input alive. Its address
  // then cannot be reused by a new buffer, and equal pointers prove that nothing was copied.
  GstBuffer* out = gst_harness_push_and_pull(h.get(), gst_buffer_ref(in));
  EXPECT_EQ(out, in);
  // Input and output are the same buffer here, but two references are held and both must be
  // released.
  gst_buffer_unref(out);
  gst_buffer_unref(in);
}

// As featured_bgrx, with the format and the rate left to the caller.
std::string featured(const char* format, int width, int height, int fps) {
  return std::string("video/x-raw(memory:D3D11Memory),format=") + format + ",width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=" + std::to_string(fps) + "/1,pixel-aspect-ratio=1/1";
}

// The converter splits a frame into fewer stripes where the frames are small or few (one at 720p30, two at
// 1080p60). The stripes must never show: a frame of noise converted to NV12, and scaled with and without
// borders, at rates that take one, two and four stripes comes out byte for byte the same.
TEST(D3D11Convert, AFrameComesOutTheSameWhateverTheNumberOfStripes) {
  struct Case {
    int in_width, in_height, out_width, out_height;
  };
  // Same size, two reductions that keep 16:9, and one change of shape. The last fits 1280x1024
  // into 1920x1080 as 1350x1080, leaving a border of 285 columns on either side.
  const Case cases[] = {{1920, 1080, 1920, 1080}, {1920, 1080, 1280, 720}, {2560, 1440, 1920, 1080},
                        {1280, 1024, 1920, 1080}};
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(1216);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.in_width) + "x" + std::to_string(c.in_height) + " to " +
                 std::to_string(c.out_width) + "x" + std::to_string(c.out_height));
    const gsize size = static_cast<gsize>(c.in_width) * c.in_height * 4;
    std::vector<uint8_t> noise(size);
    for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());
    std::vector<std::vector<uint8_t>> converted;
    // The rate changes only how many stripes the work is split into, not what the pixels should
    // be. That makes the 1 fps result a reference for the other two.
    for (const int fps : {1, 60, 240}) {
      HarnessPtr h(gst_harness_new("d3d11convert"));
      gst_harness_set_src_caps_str(h.get(), featured("BGRx", c.in_width, c.in_height, fps).c_str());
      gst_harness_set_sink_caps_str(h.get(), featured("NV12", c.out_width, c.out_height, fps).c_str());
      // Each run gets its own copy of the noise, and the push takes ownership of it.
      GstBuffer* in = gst_buffer_new_memdup(noise.data(), size);
      GST_BUFFER_PTS(in) = 0;
      GstBuffer* out = gst_harness_push_and_pull(h.get(), in);
      ASSERT_NE(out, nullptr) << fps << " fps";
      GstMapInfo map;
      ASSERT_TRUE(gst_buffer_map(out, &map, GST_MAP_READ));
      converted.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(out, &map);
      gst_buffer_unref(out);
    }
    // Results are stored in the order of the rates, so index 0 is 1 fps, 1 is 60 and 2 is 240.
    // Comparing both with the first also settles that they equal each other.
    EXPECT_TRUE(converted[0] == converted[1]) << "1 and 60 fps";
    EXPECT_TRUE(converted[0] == converted[2]) << "1 and 240 fps";
  }
}

// --- the direct conversion of captured pictures into the encoder's form ---

GstVideoInfo video_info(const std::string& caps_text) {
  CapsPtr caps(gst_caps_from_string(caps_text.c_str()));
  GstVideoInfo info;
  // The && keeps unparsable text, which yields null caps, from reaching gst_video_info_from_caps.
  // The caps text is printed on failure.
  EXPECT_TRUE(caps && gst_video_info_from_caps(&info, caps.get())) << caps_text;
  return info;
}

// The extra text is appended as it stands, so it must bring its own leading comma. Where it gives
// no colorimetry, GStreamer picks a default for the format and size.
std::string raw(const char* format, int width, int height, const char* extra = "") {
  return std::string("video/x-raw,format=") + format + ",width=" + std::to_string(width) +
         ",height=" + std::to_string(height) + ",framerate=30/1" + extra;
}

// The bytes of a picture in `info`'s format, red/green/blue from `colour(x, y)`.
template <typename Colour>
std::vector<uint8_t> rgb_picture(const GstVideoInfo& info, Colour colour) {
  // The four accepted formats differ only in whether red or blue comes first; green is the second
  // byte in all of them. Anything not listed here is written blue first.
  const bool red_first = GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_RGBx ||
                         GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_RGBA;
  std::vector<uint8_t> bytes(GST_VIDEO_INFO_SIZE(&info));
  for (int y = 0; y < GST_VIDEO_INFO_HEIGHT(&info); ++y)
    for (int x = 0; x < GST_VIDEO_INFO_WIDTH(&info); ++x) {
      const Rgb c = colour(x, y);
      uint8_t* p = &bytes[static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&info, 0) + x * 4];
      p[0] = static_cast<uint8_t>(red_first ? c.r : c.b);
      p[1] = static_cast<uint8_t>(c.g);
      p[2] = static_cast<uint8_t>(red_first ? c.b : c.r);
      // The fourth byte is opaque alpha in RGBA and BGRA and unused padding in RGBx and BGRx, so
      // one value serves them all.
      p[3] = 0xff;
    }
  return bytes;
}

// `pixels` (in `in`) converted to `out` by GStreamer's general converter, or by the direct path.
std::vector<uint8_t> converted(const GstVideoInfo& in, const GstVideoInfo& out, const std::vector<uint8_t>& pixels,
                               bool direct) {
  // Both paths start from a fresh copy of the same pixels and write into a buffer laid out by the
  // same info, so their results can be compared byte for byte.
  GstBuffer* in_buffer = gst_buffer_new_memdup(pixels.data(), pixels.size());
  GstBuffer* out_buffer = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&out), nullptr);
  GstVideoFrame in_frame, out_frame;
  EXPECT_TRUE(gst_video_frame_map(&in_frame, &in, in_buffer, GST_MAP_READ));
  EXPECT_TRUE(gst_video_frame_map(&out_frame, &out, out_buffer, GST_MAP_WRITE));
  if (direct) {
    // Formats the direct path does not take give no coefficients. That is recorded as a failure,
    // and the check below keeps the empty optional from being dereferenced.
    const std::optional<Yuv420Coefficients> c = direct_yuv420_coefficients(&in, &out);
    EXPECT_TRUE(c.has_value());
    if (c) convert_rgb_to_yuv420(*c, &in_frame, &out_frame);
  } else {
    GstVideoConverter* converter = gst_video_converter_new(&in, &out, nullptr);
    gst_video_converter_frame(converter, &in_frame, &out_frame);
    gst_video_converter_free(converter);
  }
  // The frames must be unmapped before the output is mapped again for reading and before the
  // buffers are released.
  gst_video_frame_unmap(&out_frame);
  gst_video_frame_unmap(&in_frame);
  GstMapInfo map;
  gst_buffer_map(out_buffer, &map, GST_MAP_READ);
  std::vector<uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(out_buffer, &map);
  gst_buffer_unref(out_buffer);
  gst_buffer_unref(in_buffer);
  return bytes;
}

// The largest difference between two pictures in `out`'s layout, in the luma plane and in the chroma planes.
std::pair<int, int> largest_differences(const GstVideoInfo& out, const std::vector<uint8_t>& a,
                                        const std::vector<uint8_t>& b) {
  int luma = 0, chroma = 0;
  for (guint plane = 0; plane < GST_VIDEO_INFO_N_PLANES(&out); ++plane) {
    // In 4:2:0 a chroma plane has half the rows. NV12 has two planes, the second holding U and V
    // in turn, so its rows are as many bytes as the luma; I420 splits them into planes of half the
    // width. At 256x128 that is 64 rows of 256 bytes, or 64 rows of 128 in each of two planes.
    // Padding at the end of a row is left out.
    const int rows = plane == 0 ? GST_VIDEO_INFO_HEIGHT(&out) : GST_VIDEO_INFO_HEIGHT(&out) / 2;
    const int row_bytes = plane == 0 || GST_VIDEO_INFO_N_PLANES(&out) == 2 ? GST_VIDEO_INFO_WIDTH(&out)
                                                                            : GST_VIDEO_INFO_WIDTH(&out) / 2;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < row_bytes; ++x) {
        const size_t at = GST_VIDEO_INFO_PLANE_OFFSET(&out, plane) +
                          static_cast<size_t>(y) * GST_VIDEO_INFO_PLANE_STRIDE(&out, plane) + x;
        int& largest = plane == 0 ? luma : chroma;
        largest = std::max(largest, std::abs(static_cast<int>(a[at]) - static_cast<int>(b[at])));
      }
  }
  return {luma, chroma};
}

// On a picture whose colours change smoothly (where the shape of a chroma filter makes no difference), the
// direct path gives what GStreamer's converter gives, for each matrix and range the encoders are handed.
TEST(DirectYuv420, AgreesWithTheGeneralConverterOnSmoothPictures) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* colorimetry;
  };
  const Case cases[] = {
      {"BGRx to NV12, BT.709", "BGRx", "NV12", ",colorimetry=bt709"},
      {"BGRA to I420, BT.601", "BGRA", "I420", ",colorimetry=bt601"},
      {"RGBx to NV12, BT.709 full range", "RGBx", "NV12", ",colorimetry=(string)1:3:5:1"},
      {"RGBA to I420, BT.2020", "RGBA", "I420", ",colorimetry=bt2020"},
      {"BGRx to NV12, colorimetry unsaid", "BGRx", "NV12", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GstVideoInfo in = video_info(raw(c.from, 256, 128));
    const GstVideoInfo out = video_info(raw(c.to, 256, 128, c.colorimetry));
    // Red grows by 1 a column and green by 2 a row, and blue is a third of their sum. At 256x128
    // they peak at 255, 254 and 169, so no value overflows a byte and neighbours stay nearly
    // equal.
    const std::vector<uint8_t> picture = rgb_picture(in, [](int x, int y) {
      return Rgb{x, y * 2, (x + y * 2) / 3};
    });
    const auto [luma, chroma] =
        largest_differences(out, converted(in, out, picture, true), converted(in, out, picture, false));
    // GStreamer's converter comes out up to one step below the exact value in full range; the direct path
    // rounds to nearest (the standard values are checked below).
    EXPECT_LE(luma, 2);
    EXPECT_LE(chroma, 2);
  }
}

// The values the standards give for black, white and the primaries.
TEST(DirectYuv420, GivesTheStandardValuesOfPureColours) {
  struct Case {
    const char* colorimetry;
    uint32_t rgb;
    int y, u, v;
  };
  // For red in BT.709, luma is 16 + 219 * 0.2126 = 62.6, so 63, and V is 128 + 112 = 240. In full
  // range luma is 255 * 0.2126 = 54.2, so 54, while V comes to 128 + 127.5 and has to be held at
  // 255. Mid grey has no colour, so U and V stay at 128.
  const Case cases[] = {
      {"bt709", 0x000000, 16, 128, 128},  {"bt709", 0xffffff, 235, 128, 128},
      {"bt709", 0xff0000, 63, 102, 240},  {"bt709", 0x00ff00, 173, 42, 26},
      {"bt709", 0x0000ff, 32, 240, 118},  {"bt601", 0xff0000, 81, 90, 240},
      {"bt601", 0x808080, 126, 128, 128}, {"(string)1:3:5:1", 0x000000, 0, 128, 128},
      {"(string)1:3:5:1", 0xffffff, 255, 128, 128}, {"(string)1:3:5:1", 0xff0000, 54, 99, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.colorimetry) + " " + std::to_string(c.rgb));
    // At 4x2 each chroma plane is 2x1. I420 keeps U and V in separate planes, so each has an
    // offset of its own to read.
    const GstVideoInfo in = video_info(raw("BGRx", 4, 2));
    const GstVideoInfo out = video_info(raw("I420", 4, 2, (std::string(",colorimetry=") + c.colorimetry).c_str()));
    const Rgb colour{static_cast<int>(c.rgb >> 16), static_cast<int>((c.rgb >> 8) & 0xff),
                     static_cast<int>(c.rgb & 0xff)};
    const std::vector<uint8_t> bytes = converted(in, out, rgb_picture(in, [&](int, int) { return colour; }), true);
    // The picture is a single colour, so the first byte of each plane speaks for the whole plane.
    EXPECT_EQ(bytes[GST_VIDEO_INFO_PLANE_OFFSET(&out, 0)], c.y);
    EXPECT_EQ(bytes[GST_VIDEO_INFO_PLANE_OFFSET(&out, 1)], c.u);
    EXPECT_EQ(bytes[GST_VIDEO_INFO_PLANE_OFFSET(&out, 2)], c.v);
  }
}

// Only a same-size RGB picture into NV12 or I420 of even size goes the direct way; all else is the general
// converter's.
TEST(DirectYuv420, TakesOnlyWhatItCanConvert) {
  struct Case {
    std::string in, out;
    bool direct;
  };
  // Each refused case breaks one condition: another size, an odd width, chroma that is not halved,
  // an input that is already YUV, an RGB input not in full range, and an output matrix outside
  // those supported.
  const Case cases[] = {
      {raw("BGRx", 1920, 1080), raw("NV12", 1920, 1080), true},
      {raw("RGBA", 1280, 720), raw("I420", 1280, 720), true},
      {raw("BGRx", 1920, 1080), raw("NV12", 1280, 720), false},
      {raw("BGRx", 1919, 1080), raw("NV12", 1919, 1080), false},
      {raw("BGRx", 640, 360), raw("Y444", 640, 360), false},
      {raw("NV12", 640, 360), raw("I420", 640, 360), false},
      {raw("BGRx", 640, 360, ",colorimetry=(string)2:1:0:1"), raw("NV12", 640, 360), false},
      {raw("BGRx", 640, 360), raw("NV12", 640, 360, ",colorimetry=smpte240m"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in + " to " + c.out);
    const GstVideoInfo in = video_info(c.in);
    const GstVideoInfo out = video_info(c.out);
    // Only whether coefficients are offered is checked here; their values are covered by the pure
    // colours and the smooth pictures.
    EXPECT_EQ(direct_yuv420_coefficients(&in, &out).has_value(), c.direct);
  }
}

// The converter element takes the direct path for a captured frame into the encoder's form: on noise, where the
// general converter's chroma filter gives other values, its output is the direct path's byte for byte.
TEST(D3D11Convert, ConvertsACapturedFrameTheDirectWay) {
  // These infos describe plain memory while the harness below negotiates D3D11Memory, but format
  // and size are the same, so the bytes can be compared.
  const GstVideoInfo in = video_info(raw("BGRx", 1920, 1080));
  const GstVideoInfo out = video_info(raw("NV12", 1920, 1080));
  std::mt19937 random(1216);
  std::vector<uint8_t> noise(GST_VIDEO_INFO_SIZE(&in));
  for (uint8_t& byte : noise) byte = static_cast<uint8_t>(random());

  HarnessPtr h(gst_harness_new("d3d11convert"));
  gst_harness_set_src_caps_str(h.get(), featured("BGRx", 1920, 1080, 60).c_str());
  gst_harness_set_sink_caps_str(h.get(), featured("NV12", 1920, 1080, 60).c_str());
  GstBuffer* input = gst_buffer_new_memdup(noise.data(), noise.size());
  GST_BUFFER_PTS(input) = 0;
  GstBuffer* output = gst_harness_push_and_pull(h.get(), input);
  ASSERT_NE(output, nullptr);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(output, &map, GST_MAP_READ));
  const std::vector<uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(output, &map);
  gst_buffer_unref(output);
  EXPECT_TRUE(bytes == converted(in, out, noise, true));
  // Gives the line above its meaning: if both paths agreed on this noise, a match would not tell
  // which one the element had taken.
  EXPECT_FALSE(bytes == converted(in, out, noise, false));
}

TEST(FrameWorkThreads, AsManyAsThePixelRateNeedsWithinTheLimitAndTheCores) {
  struct Case {
    int width, height, fps;
    unsigned cores;
    unsigned converter, encoder;
  };
  // At 1920x1080 and 60 fps there are about 124 million pixels a second, which takes two converter
  // threads and three for the encoder. Two cores cut the encoder to two, and one core cuts both to
  // one. 3840x2160 has four times the pixels but stops at the limit of 4. A rate of 0 gives the
  // same counts as 30 fps, and even the smallest frame gets one thread.
  const Case cases[] = {
      {1280, 720, 30, 8, 1, 1},   {1280, 720, 60, 8, 1, 2},  {1920, 1080, 30, 8, 1, 2},
      {1920, 1080, 60, 8, 2, 3},  {2560, 1440, 60, 8, 4, 4}, {3840, 2160, 60, 8, 4, 4},
      {1920, 1080, 60, 2, 2, 2},  {1920, 1080, 60, 1, 1, 1}, {1920, 1080, 0, 8, 1, 2},
      {64, 48, 30, 8, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps) + " on " +
                 std::to_string(c.cores) + " cores");
    // Widened before multiplying, so the product is computed in 64 bits.
    const std::uint64_t pixels = static_cast<std::uint64_t>(c.width) * c.height;
    EXPECT_EQ(frame_work_threads(pixels, c.fps, 1, converted_pixels_per_thread, 4, c.cores), c.converter);
    EXPECT_EQ(frame_work_threads(pixels, c.fps, 1, encoded_pixels_per_thread, 4, c.cores), c.encoder);
  }
}

TEST(D3D11Convert, RefusesPlainMemory) {
  ElementPtr convert = make_element("d3d11convert");
  GstPtr<GstPad> pad(gst_element_get_static_pad(convert.get(), "sink"));
  CapsPtr plain(gst_caps_from_string("video/x-raw,format=BGRx,width=64,height=48,framerate=30/1"));
  // The format is one the element takes in the tests above, so the missing memory feature is what
  // it refuses. Asking the pad needs no running pipeline.
  EXPECT_FALSE(gst_pad_query_accept_caps(pad.get(), plain.get()));
}

struct DownloadCase {
  const char* factory;
  const char* input_caps;
};

// Each element is tried with its own memory feature and with plain memory at its input, while the
// output caps are always plain. Only the label on the frames may change.
TEST(MemoryDownload, FeaturedAndPlainFramesLeaveAsPlainMemoryUntouched) {
  const DownloadCase cases[] = {
      {"d3d11download", "video/x-raw(memory:D3D11Memory),format=BGRx,width=32,height=32,framerate=30/1"},
      {"d3d11download", "video/x-raw,format=BGRx,width=32,height=32,framerate=30/1"},
      {"d3d12download", "video/x-raw(memory:D3D12Memory),format=BGRx,width=32,height=32,framerate=30/1"},
      {"d3d12download", "video/x-raw,format=BGRx,width=32,height=32,framerate=30/1"},
  };
  for (const DownloadCase& c : cases) {
    SCOPED_TRACE(std::string(c.factory) + " " + c.input_caps);
    HarnessPtr h(gst_harness_new(c.factory));
    gst_harness_set_src_caps_str(h.get(), c.input_caps);
    gst_harness_set_sink_caps_str(h.get(), "video/x-raw,format=BGRx,width=32,height=32,framerate=30/1");
    GstBuffer* in = solid_bgrx(32, 32, red);
    // The extra reference keeps the input valid for the comparison, where equal pointers mean the
    // frame left without a copy.
    GstBuffer* out = gst_harness_push_and_pull(h.get(), gst_buffer_ref(in));
    EXPECT_EQ(out, in);
    CapsPtr caps(gst_pad_get_current_caps(h->sinkpad));
    ASSERT_TRUE(caps);
    // The harness's own pad holds the caps the element sent downstream, so this checks what was
    // announced with the frame, not just what the harness asked for.
    EXPECT_TRUE(gst_caps_features_is_equal(gst_caps_get_features(caps.get(), 0),
                                           GST_CAPS_FEATURES_MEMORY_SYSTEM_MEMORY));
    gst_buffer_unref(out);
    gst_buffer_unref(in);
  }
}

}  // namespace
}  // namespace kelvane::testing
