// apply_stream_quality against pipelines made for each case: which encoder properties it sets, which filter
// takes the caps, its failures, and the converter chain taking rapid changes of rate while frames flow.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "gstreamer/converter_caps_change.hpp"
#include "gstreamer/stream_quality_change.hpp"
#include "installed_pipeline.hpp"
#include "live_fixture.hpp"
#include "output_capture.hpp"
#include "property_fixture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::InstalledPipeline;
using testing::PropertyKind;
using testing::property_text;

constexpr StreamQuality full_hd_60{1920, 1080, 60, 8000};

const char* quality_line = "[GStreamer] set_stream_quality(StreamQuality { width: 1920, height: 1080, fps: 60, "
                           "bitrate_kbps: 8000 })\n";

class QualityChangeParts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ensure_gstreamer();
    // Encoder factories this machine lacks, with the property sets of the other encoder families.
    testing::register_property_fixture("keyframeperiodenc", {{"bitrate", PropertyKind::uint32},
                                                             {"keyframe-period", PropertyKind::uint32},
                                                             {"key-int-max", PropertyKind::uint32}});
    testing::register_property_fixture("gopsizeenc", {{"bitrate", PropertyKind::uint32},
                                                      {"vbv-buffer-size", PropertyKind::uint32},
                                                      {"gop-size", PropertyKind::int32},
                                                      {"keyframe-period", PropertyKind::uint32},
                                                      {"key-int-max", PropertyKind::uint32}});
    testing::register_property_fixture("keyintonlyenc", {{"key-int-max", PropertyKind::uint32}});
  }
  testing::OutputCapture output_;
};

TEST_F(QualityChangeParts, EncoderGetsEachSettingItHasAndTheIntervalOnce) {
  struct Case {
    const char* name;
    const char* encoder;
    StreamQuality quality;
    // Real encoders: properties read back. Fixtures: the properties set, in order.
    std::vector<std::pair<const char*, const char*>> values;
    std::vector<std::string> set;
  };
  const Case cases[] = {
      {"stand-in NVIDIA encoder", "nvh264enc", full_hd_60,
       {{"bitrate", "8000"}, {"vbv-buffer-size", "3200"}, {"gop-size", "120"}}, {}},
      {"30 fps, 3500 kbit/s", "nvd3d11h264enc", {1280, 720, 30, 3500},
       {{"bitrate", "3500"}, {"vbv-buffer-size", "1400"}, {"gop-size", "60"}}, {}},
      {"0 fps gives an interval of 1", "nvh264enc", {1280, 720, 0, 3500}, {{"gop-size", "1"}}, {}},
      {"software encoder: no VBV, interval as key-int-max", "x264enc", full_hd_60,
       {{"bitrate", "8000"}, {"key-int-max", "120"}}, {}},
      {"keyframe-period wins over key-int-max", "keyframeperiodenc", full_hd_60, {}, {"bitrate", "keyframe-period"}},
      {"gop-size wins over both", "gopsizeenc", full_hd_60, {}, {"bitrate", "vbv-buffer-size", "gop-size"}},
      {"only key-int-max", "keyintonlyenc", full_hd_60, {}, {"key-int-max"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledPipeline installed(std::string(c.encoder) + " name=videoenc capsfilter name=capsfilter",
                                "dx9screencapsrc");
    ASSERT_TRUE(apply_stream_quality(c.quality));
    ElementRef encoder = installed.element("videoenc");
    for (const auto& [property, value] : c.values) EXPECT_EQ(property_text(encoder.get(), property), value) << property;
    if (!c.set.empty()) { EXPECT_EQ(testing::properties_set(encoder.get()), c.set); }
  }
}

TEST_F(QualityChangeParts, CapsGoToTheZeroCopyFilterFirst) {
  struct Case {
    const char* name;
    std::string pipeline;
    const char* changed;
    std::string caps;
    const char* untouched;
  };
  const std::string nv12 = ", format=(string)NV12, width=(int)1920, height=(int)1080, framerate=(fraction)60/1";
  const Case cases[] = {
      {"both filters", "nvh264enc name=videoenc capsfilter name=d3d11_capsfilter capsfilter name=capsfilter",
       "d3d11_capsfilter", "video/x-raw(memory:D3D11Memory)" + nv12, "capsfilter"},
      {"system memory filter", "nvh264enc name=videoenc capsfilter name=capsfilter", "capsfilter",
       "video/x-raw" + nv12, nullptr},
      {"an idle converter chain", "videoconvert name=videoconvert ! capsfilter name=capsfilter nvh264enc name=videoenc",
       "capsfilter", "video/x-raw" + nv12, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledPipeline installed(c.pipeline, "dx9screencapsrc");
    ASSERT_TRUE(apply_stream_quality(full_hd_60));
    EXPECT_EQ(property_text(installed.element(c.changed).get(), "caps"), c.caps);
    if (c.untouched != nullptr) { EXPECT_EQ(property_text(installed.element(c.untouched).get(), "caps"), "ANY"); }
  }
  EXPECT_EQ(testing::count_of(output_.out(), quality_line), 3);
}

TEST_F(QualityChangeParts, FailuresNameWhatIsMissing) {
  EXPECT_EQ(apply_stream_quality(full_hd_60).error(), "No active pipeline");
  {
    InstalledPipeline installed("capsfilter name=capsfilter fakesink", "dx9screencapsrc");
    EXPECT_EQ(apply_stream_quality(full_hd_60).error(), "Video encoder not found in pipeline");
    EXPECT_EQ(property_text(installed.element("capsfilter").get(), "caps"), "ANY");
  }
  {
    // The encoder settings stay in force when the filter is missing.
    InstalledPipeline installed("nvh264enc name=videoenc fakesink", "dx9screencapsrc");
    EXPECT_EQ(apply_stream_quality(full_hd_60).error(), "Video capsfilter not found in pipeline");
    EXPECT_EQ(property_text(installed.element("videoenc").get(), "bitrate"), "8000");
    EXPECT_EQ(property_text(installed.element("videoenc").get(), "gop-size"), "120");
  }
  EXPECT_EQ(output_.out().find("set_stream_quality("), std::string::npos);
}

GstPadProbeReturn count_buffer(GstPad*, GstPadProbeInfo*, gpointer counter) {
  static_cast<std::atomic<int>*>(counter)->fetch_add(1);
  return GST_PAD_PROBE_OK;
}

TEST_F(QualityChangeParts, ConverterChainTakesRapidRateChangesWhileFramesFlow) {
  // The system-memory chain as the live stream builds it, with a fake sink where the encoder would be.
  InstalledPipeline installed(
      "videotestsrc is-live=true pattern=ball ! tee name=video_tee ! queue name=queue_main ! "
      "videoconvert name=videoconvert ! videoscale name=videoscale ! "
      "capsfilter name=capsfilter caps=\"video/x-raw,format=NV12,width=640,height=360,framerate=30/1\" ! "
      "fakesink name=videoenc sync=false",
      "videotestsrc");
  std::atomic<int> frames{0};
  PadRef sink_pad = PadRef::adopt(gst_element_get_static_pad(installed.element("videoenc").get(), "sink"));
  gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &frames, nullptr);
  ASSERT_TRUE(installed.play());
  for (int i = 0; i < 50 && frames.load() < 5; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(frames.load(), 5);

  // Size and rate both change, some changes overtaking ones no frame has carried yet.
  const StreamQuality steps[] = {{1280, 720, 60, 1}, {640, 360, 30, 1}, {960, 540, 60, 1}, {1280, 720, 25, 1},
                                 {640, 360, 60, 1},  {1280, 720, 30, 1}, {854, 480, 50, 1}, {640, 360, 60, 1}};
  int round = 0;
  for (const StreamQuality& q : steps) {
    ASSERT_TRUE(apply_stream_quality(q));
    std::this_thread::sleep_for(std::chrono::milliseconds(round++ % 2 == 0 ? 0 : 120));
  }

  // Frames keep coming, at the last quality, and the bus holds no error. (Generous bounds: other tests may
  // load the machine.)
  const int before = frames.load();
  PadRef filter_src = PadRef::adopt(gst_element_get_static_pad(installed.element("capsfilter").get(), "src"));
  std::string current;
  const std::string wanted = "width=(int)640, height=(int)360, framerate=(fraction)60/1";
  for (int i = 0; i < 100 && (current.find(wanted) == std::string::npos || frames.load() < before + 10); ++i) {
    std::this_thread::sleep_for(50ms);
    CapsPtr caps(gst_pad_get_current_caps(filter_src.get()));
    GCharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
    current = text ? text.get() : "";
  }
  EXPECT_GE(frames.load(), before + 10);
  EXPECT_NE(current.find(wanted), std::string::npos) << current;
  BusRef bus = BusRef::adopt(gst_element_get_bus(installed.pipeline()));
  MessagePtr error(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (error) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(error.get(), &raw, &debug);
    ADD_FAILURE() << GST_MESSAGE_SRC_NAME(error.get()) << ": " << raw->message << " (" << (debug ? debug : "") << ")";
    g_error_free(raw);
    g_free(debug);
  }
}

// Caps kept out at the chain's entry while the filter asked for another rate are the source's current caps:
// when the filter comes back to their rate, the source sends no new caps, and its next frames must still find
// the converters at that rate. Each step is driven by hand, frame by frame, so the order is the one that
// otherwise only a loaded machine produces.
TEST_F(QualityChangeParts, ConverterChainGetsBackCapsItKeptOutWhenTheFilterReturnsToTheirRate) {
  ElementRef pipeline = ElementRef::borrow(gst_parse_launch(
      "videoconvert name=videoconvert ! videoscale name=videoscale ! "
      "capsfilter name=capsfilter caps=\"video/x-raw,format=NV12,width=64,height=36,framerate=30/1\" ! "
      "fakesink name=videoenc sync=false",
      nullptr));
  ASSERT_TRUE(pipeline);
  auto element = [&](const char* name) { return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name)); };
  ElementRef capsfilter = element("capsfilter");
  std::atomic<int> frames{0};
  PadRef sink_pad = PadRef::adopt(gst_element_get_static_pad(element("videoenc").get(), "sink"));
  gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count_buffer, &frames, nullptr);

  // The source is played by hand, on this thread: like a real one, it sends caps only when they change.
  PadRef feed = PadRef::adopt(gst_pad_new("feed", GST_PAD_SRC));
  PadRef entry = PadRef::adopt(gst_element_get_static_pad(element("videoconvert").get(), "sink"));
  gst_pad_set_active(feed.get(), TRUE);
  ASSERT_EQ(gst_pad_link(feed.get(), entry.get()), GST_PAD_LINK_OK);
  auto caps_at = [](int fps) {
    return CapsPtr(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT, 64,
                                       "height", G_TYPE_INT, 36, "framerate", GST_TYPE_FRACTION, fps, 1, nullptr));
  };
  auto source_caps = [&](int fps) { gst_pad_push_event(feed.get(), gst_event_new_caps(caps_at(fps).get())); };
  GstClockTime pts = 0;
  auto push_frame = [&] {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 64 * 36 * 3 / 2, nullptr);
    gst_buffer_memset(buffer, 0, 0x80, 64 * 36 * 3 / 2);
    GST_BUFFER_PTS(buffer) = pts;
    pts += GST_SECOND / 60;
    return gst_pad_push(feed.get(), buffer);
  };
  // The filter's change, carried by the next thing the source sends (once the change waits for it).
  auto change_carried_by = [&](int fps, const std::function<void()>& send) {
    std::thread change([&] { change_converter_chain_caps(pipeline.get(), capsfilter.get(), caps_at(fps)); });
    std::this_thread::sleep_for(100ms);
    send();
    change.join();
  };

  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst_pad_push_event(feed.get(), gst_event_new_stream_start("feed"));
  source_caps(30);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(feed.get(), gst_event_new_segment(&segment));
  ASSERT_EQ(push_frame(), GST_FLOW_OK);

  change_carried_by(60, [&] { push_frame(); });      // a 30/1 frame carries the 60/1 filter and is kept out
  change_carried_by(30, [&] { source_caps(60); });   // the source's 60/1 caps come as the filter goes back: kept out
  change_carried_by(60, [&] { EXPECT_EQ(push_frame(), GST_FLOW_OK); });  // the filter is at the source's rate again
  EXPECT_EQ(push_frame(), GST_FLOW_OK);
  EXPECT_EQ(frames.load(), 3);
  CapsPtr converted(gst_pad_get_current_caps(entry.get()));
  EXPECT_TRUE(converted && gst_caps_is_equal(converted.get(), caps_at(60).get()));

  BusRef bus = BusRef::adopt(gst_element_get_bus(pipeline.get()));
  MessagePtr error(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
  if (error) {
    GError* raw = nullptr;
    gst_message_parse_error(error.get(), &raw, nullptr);
    ADD_FAILURE() << GST_MESSAGE_SRC_NAME(error.get()) << ": " << raw->message;
    g_error_free(raw);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

}  // namespace
}  // namespace kelvane
