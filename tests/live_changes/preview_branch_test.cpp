// The preview branch on pipelines made for each case: its elements per source, frames of 1920 x 1080 at 15 a
// second whatever the input's rate, and the branch left out (with its line) when a part of it is missing.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "gstreamer/preview_branch.hpp"
#include "gstreamer/preview_frame_slot.hpp"
#include "gstreamer/stream_stop.hpp"
#include "installed_pipeline.hpp"
#include "live_fixture.hpp"
#include "output_capture.hpp"
#include "stream_measures.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::property_text;

constexpr const char* arrow = " \xE2\x86\x92 ";

// The elements from "preview_queue" down the branch, as "factory:name".
std::vector<std::string> branch_chain(GstElement* pipeline) {
  std::vector<std::string> chain;
  ElementRef element = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "preview_queue"));
  while (element && chain.size() < 20) {
    GCharPtr name(gst_element_get_name(element.get()));
    chain.push_back(std::string(GST_OBJECT_NAME(gst_element_get_factory(element.get()))) + ":" + name.get());
    PadRef src = PadRef::adopt(gst_element_get_static_pad(element.get(), "src"));
    PadRef peer = src ? PadRef::adopt(gst_pad_get_peer(src.get())) : PadRef();
    element = peer ? ElementRef::adopt(gst_pad_get_parent_element(peer.get())) : ElementRef();
  }
  return chain;
}

// Whether the tee feeds the preview queue.
bool tee_feeds_preview(GstElement* pipeline) {
  ElementRef queue = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "preview_queue"));
  if (!queue) return false;
  PadRef sink = PadRef::adopt(gst_element_get_static_pad(queue.get(), "sink"));
  PadRef peer = PadRef::adopt(gst_pad_get_peer(sink.get()));
  if (!peer) return false;
  ElementRef parent = ElementRef::adopt(gst_pad_get_parent_element(peer.get()));
  return parent && std::string(GST_OBJECT_NAME(parent.get())) == "video_tee";
}

struct Jpeg {
  int width = 0, height = 0;
  int subsampling = -1, colourspace = -1;
  bool starts_with_soi = false;
};

std::optional<Jpeg> decode_preview(const std::string& base64) {
  gsize size = 0;
  GCharPtr bytes(reinterpret_cast<gchar*>(g_base64_decode(base64.c_str(), &size)));
  if (size < 4) return std::nullopt;
  Jpeg jpeg;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.get());
  jpeg.starts_with_soi = data[0] == 0xFF && data[1] == 0xD8;
  tjhandle handle = tjInitDecompress();
  const int status =
      tjDecompressHeader3(handle, data, size, &jpeg.width, &jpeg.height, &jpeg.subsampling, &jpeg.colourspace);
  tjDestroy(handle);
  if (status != 0) return std::nullopt;
  return jpeg;
}

class PreviewBranch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_gstreamer(); }
  void TearDown() override { stop_stream_pipeline(); }
  testing::OutputCapture output_;
};

TEST_F(PreviewBranch, ElementsAndSettingsBySource) {
  struct Case {
    const char* source;
    const char* download;  // factory of "preview_download", or none
  };
  const Case cases[] = {{"d3d11screencapturesrc", "d3d11download"},
                        {"d3d12screencapturesrc", "d3d12download"},
                        {"dx9screencapsrc", nullptr},
                        {"videotestsrc", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    testing::InstalledPipeline installed(std::string(c.source) + " name=" + c.source + " ! tee name=video_tee", c.source);
    attach_preview_branch(installed.pipeline(), installed.element("video_tee").get(), c.source);

    std::vector<std::string> expected = {"queue:preview_queue"};
    if (c.download != nullptr) expected.push_back(std::string(c.download) + ":preview_download");
    for (const char* tail : {"videoconvert:preview_videoconvert", "videoscale:preview_videoscale",
                             "videorate:preview_videorate", "capsfilter:preview_capsfilter", "jpegenc:preview_jpegenc",
                             "fakesink:preview_fakesink"})
      expected.push_back(tail);
    EXPECT_EQ(branch_chain(installed.pipeline()), expected);
    EXPECT_TRUE(tee_feeds_preview(installed.pipeline()));

    const std::pair<const char*, std::pair<const char*, const char*>> settings[] = {
        {"preview_queue", {"leaky", "downstream"}},
        {"preview_queue", {"max-size-buffers", "2"}},
        {"preview_queue", {"max-size-time", "0"}},
        {"preview_queue", {"max-size-bytes", "0"}},
        {"preview_capsfilter", {"caps", "video/x-raw, width=(int)1920, height=(int)1080, framerate=(fraction)15/1"}},
        {"preview_jpegenc", {"quality", "90"}},
        {"preview_fakesink", {"sync", "false"}},
    };
    for (const auto& [element, setting] : settings)
      EXPECT_EQ(property_text(installed.element(element).get(), setting.first), setting.second) << element;
    EXPECT_NE(output_.out().find(std::string("[Preview] Preview branch attached (") + c.source + arrow +
                                 "1920x1080 @15fps JPEG q90)\n"),
              std::string::npos);
  }
  EXPECT_EQ(output_.err(), "");
}

// In RGB, as the screen sources give their pictures, and in a YUV format; the JPEG is the usual 4:2:0 YCbCr one
// either way (handed RGB, the encoder would write every colour at full size, almost three times the bytes).
TEST_F(PreviewBranch, FramesAre1080pJpegsFifteenTimesASecondWhateverTheInputRate) {
  const std::pair<int, const char*> cases[] = {{30, "BGRx"}, {60, "BGRx"}, {30, "NV12"}};
  for (const auto& [rate, format] : cases) {
    SCOPED_TRACE(std::to_string(rate) + " fps " + format);
    testing::InstalledPipeline installed(
        std::string("videotestsrc is-live=true pattern=ball ! video/x-raw,width=1280,height=720,format=") + format +
            ",framerate=" + std::to_string(rate) + "/1 ! tee name=video_tee allow-not-linked=true",
        "videotestsrc");
    attach_preview_branch(installed.pipeline(), installed.element("video_tee").get(), "videotestsrc");
    ASSERT_TRUE(installed.play());

    // The ball moves, so every preview frame differs from the one before. The branch's rate shows in its
    // frames' timestamps, each a whole number of fifteenths of a second after the one before; how many of them a
    // second the machine lets through is the benchmark's figure.
    ElementRef encoder = installed.element("preview_jpegenc");
    ASSERT_TRUE(encoder);
    testing::BufferStamps stamps(encoder.get());
    constexpr std::size_t wanted = 30;
    std::set<std::string> seen;
    std::string latest;
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < 5000 && seen.size() < wanted; ++i) {
      latest = latest_preview_frame();
      if (!latest.empty()) seen.insert(latest);
      std::this_thread::sleep_for(4ms);
    }
    const double per_second = seen.size() / std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    const std::vector<GstClockTime> taken = stamps.stamps();
    std::printf("%d fps in: %.1f preview frames a second\n", rate, per_second);
    EXPECT_EQ(seen.size(), wanted);
    EXPECT_LT(per_second, 20.0);
    // The first frame seen may have been made before the stamps were taken.
    EXPECT_GE(taken.size() + 1, seen.size());
    EXPECT_EQ(testing::step_off_the_rate(taken, GST_SECOND / 15), "");
    EXPECT_TRUE(testing::has_single_step(taken, GST_SECOND / 15));
    std::optional<Jpeg> jpeg = decode_preview(latest);
    ASSERT_TRUE(jpeg);
    EXPECT_TRUE(jpeg->starts_with_soi);
    EXPECT_EQ(jpeg->width, 1920);
    EXPECT_EQ(jpeg->height, 1080);
    EXPECT_EQ(jpeg->subsampling, TJSAMP_420);
    EXPECT_EQ(jpeg->colourspace, TJCS_YCbCr);
  }
}

// The page's decoder reads a JPEG the one way JPEG allows (full range, BT.601): the preview shows the picture's
// own colours, black as black and white as white, from an RGB source and from a YUV one.
TEST_F(PreviewBranch, TheJpegShowsThePicturesOwnColours) {
  struct Case {
    const char* format;
    std::uint32_t colour;
  };
  const Case cases[] = {{"BGRx", 0x30d050}, {"BGRx", 0x000000}, {"BGRx", 0xffffff}, {"BGRx", 0xd03050},
                        {"NV12", 0x30d050}};
  for (const Case& c : cases) {
    char name[32];
    std::snprintf(name, sizeof name, "%s #%06x", c.format, c.colour);
    SCOPED_TRACE(name);
    stop_stream_pipeline();
    testing::InstalledPipeline installed(
        "videotestsrc is-live=true pattern=solid-color foreground-color=" + std::to_string(0xff000000u | c.colour) +
            " ! video/x-raw,width=1280,height=720,framerate=30/1,format=" + c.format +
            " ! tee name=video_tee allow-not-linked=true",
        "videotestsrc");
    attach_preview_branch(installed.pipeline(), installed.element("video_tee").get(), "videotestsrc");
    ASSERT_TRUE(installed.play());
    std::string latest;
    for (int i = 0; i < 200 && latest.empty(); ++i) {
      std::this_thread::sleep_for(20ms);
      latest = latest_preview_frame();
    }
    ASSERT_FALSE(latest.empty());
    gsize size = 0;
    GCharPtr bytes(reinterpret_cast<gchar*>(g_base64_decode(latest.c_str(), &size)));
    std::vector<unsigned char> rgb(1920 * 1080 * 3);
    tjhandle handle = tjInitDecompress();
    const int status = tjDecompress2(handle, reinterpret_cast<const unsigned char*>(bytes.get()), size, rgb.data(),
                                     1920, 0, 1080, TJPF_RGB, 0);
    tjDestroy(handle);
    ASSERT_EQ(status, 0);
    const std::size_t centre = (540 * 1920 + 960) * 3;
    EXPECT_NEAR(rgb[centre], static_cast<int>(c.colour >> 16), 6);
    EXPECT_NEAR(rgb[centre + 1], static_cast<int>((c.colour >> 8) & 0xff), 6);
    EXPECT_NEAR(rgb[centre + 2], static_cast<int>(c.colour & 0xff), 6);
  }
}

// Frames of a 60 frames a second stream, each a flat grey that tells its number, through the branch as fast as
// they can be made (its queue made to hold them all, so none is lost to time): every preview frame is the stream's
// frame nearest its time, as the rate element alone would choose, and only the frames that are shown are
// converted and scaled.
TEST_F(PreviewBranch, OnlyTheFramesThatAreShownAreConvertedAndEachIsTheFrameNearestItsTime) {
  constexpr int input_rate = 60;
  constexpr int frames = 120;
  constexpr int distinct = 24;  // greys 10 apart, told apart after conversion
  testing::InstalledPipeline installed(
      "videotestsrc name=frames pattern=black num-buffers=" + std::to_string(frames) +
          " ! video/x-raw,format=BGRx,width=64,height=36,framerate=60/1 ! tee name=video_tee",
      "videotestsrc");
  attach_preview_branch(installed.pipeline(), installed.element("video_tee").get(), "videotestsrc");
  ElementRef queue = installed.element("preview_queue");
  ASSERT_TRUE(queue);
  g_object_set(queue.get(), "leaky", 0, "max-size-buffers", 0u, nullptr);

  struct Seen {
    std::mutex mutex;
    int converted = 0;
    std::vector<std::pair<GstClockTime, int>> shown;  // time and luma of each frame out of the rate element
  } seen;
  PadRef convert_sink =
      PadRef::adopt(gst_element_get_static_pad(installed.element("preview_videoconvert").get(), "sink"));
  gst_pad_add_probe(
      convert_sink.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->converted;
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  PadRef rate_src = PadRef::adopt(gst_element_get_static_pad(installed.element("preview_videorate").get(), "src"));
  gst_pad_add_probe(
      rate_src.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* s = static_cast<Seen*>(data);
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
          std::lock_guard<std::mutex> lock(s->mutex);
          s->shown.emplace_back(GST_BUFFER_PTS(buffer), map.data[0]);  // the first byte of an I420 picture is luma
          gst_buffer_unmap(buffer, &map);
        }
        return GST_PAD_PROBE_OK;
      },
      &seen, nullptr);
  // Each frame painted the grey of its number.
  PadRef frames_src = PadRef::adopt(gst_element_get_static_pad(installed.element("frames").get(), "src"));
  gst_pad_add_probe(
      frames_src.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer) {
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        const auto number = gst_util_uint64_scale_round(GST_BUFFER_PTS(buffer), input_rate, GST_SECOND);
        gst_buffer_memset(buffer, 0, static_cast<guint8>((number % distinct) * 10), gst_buffer_get_size(buffer));
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  ASSERT_TRUE(installed.play());

  GstBus* bus = gst_element_get_bus(installed.pipeline());
  GstMessage* eos = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE(eos, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(eos), GST_MESSAGE_EOS);
  gst_message_unref(eos);
  gst_object_unref(bus);

  std::lock_guard<std::mutex> lock(seen.mutex);
  // Two seconds at 15 a second, give or take the last slot.
  ASSERT_GE(seen.shown.size(), 29u);
  ASSERT_LE(seen.shown.size(), 31u);
  // The converter makes full-range I420, as the JPEG takes it: grey g reads as luma g, give or take the rounding.
  auto grey_index = [](int luma) { return static_cast<int>(std::lround(luma / 10.0)); };
  for (std::size_t k = 0; k < seen.shown.size(); ++k) {
    const auto [time, luma] = seen.shown[k];
    EXPECT_EQ(time, gst_util_uint64_scale_int(static_cast<int>(k), GST_SECOND, 15)) << "preview frame " << k;
    const int nearest = static_cast<int>(std::lround(static_cast<double>(time) * input_rate / GST_SECOND));
    EXPECT_EQ(grey_index(luma), std::min(nearest, frames - 1) % distinct) << "preview frame " << k;
  }
  // Each converted frame is shown (the last one perhaps not, when the stream ends before its slot).
  EXPECT_LE(seen.converted, static_cast<int>(seen.shown.size()) + 1);
}

TEST_F(PreviewBranch, DirectMemoryFramesWithoutTheirDownloadElementLeaveTheBranchOut) {
  testing::remove_factory("d3d11download");
  testing::InstalledPipeline installed("d3d11screencapturesrc name=d3d11screencapturesrc ! tee name=video_tee",
                                       "d3d11screencapturesrc");
  attach_preview_branch(installed.pipeline(), installed.element("video_tee").get(), "d3d11screencapturesrc");
  // No word on the missing element itself; the chain is refused because it cannot take the source's frames.
  EXPECT_EQ(output_.err(), "[Preview] Failed to link preview chain, skipping\n");
  EXPECT_FALSE(tee_feeds_preview(installed.pipeline()));
  EXPECT_FALSE(installed.element("preview_download"));
  EXPECT_EQ(output_.out().find("Preview branch attached"), std::string::npos);
}

struct MissingPart {
  const char* factory;
};

class PreviewBranchWithout : public PreviewBranch, public ::testing::WithParamInterface<MissingPart> {};

TEST_P(PreviewBranchWithout, SkipsThePreviewAndSaysWhy) {
  const char* factory = GetParam().factory;
  testing::remove_factory(factory);
  // A bare tee: this process cannot make the removed element, whatever it is.
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* tee = gst_element_factory_make("tee", "video_tee");
  ASSERT_NE(tee, nullptr);
  gst_bin_add(GST_BIN(pipeline), tee);
  attach_preview_branch(pipeline, tee, "dx9screencapsrc");
  EXPECT_EQ(output_.err(), std::string("[Preview] ") + factory + " unavailable, skipping preview\n");
  // What was made before the missing part is released, not left in the pipeline.
  GstIterator* children = gst_bin_iterate_elements(GST_BIN(pipeline));
  int count = 0;
  gst_iterator_foreach(children, [](const GValue*, gpointer n) { ++*static_cast<int*>(n); }, &count);
  gst_iterator_free(children);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(output_.out().find("Preview branch attached"), std::string::npos);
  gst_object_unref(pipeline);
}

void PrintTo(const MissingPart& part, std::ostream* os) { *os << part.factory; }

INSTANTIATE_TEST_SUITE_P(Factories, PreviewBranchWithout,
                         ::testing::Values(MissingPart{"queue"}, MissingPart{"videoconvert"},
                                           MissingPart{"videoscale"}, MissingPart{"videorate"},
                                           MissingPart{"capsfilter"}, MissingPart{"jpegenc"},
                                           MissingPart{"fakesink"}),
                         [](const ::testing::TestParamInfo<MissingPart>& info) { return std::string(info.param.factory); });

}  // namespace
}  // namespace kelvane
