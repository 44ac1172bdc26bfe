// set_stream_quality on real live streams, on each of the source paths, measured at the receiver.
#include <gtest/gtest.h>

#include <thread>

#include "answer_printer.hpp"
#include "live_changes_fixture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::call_command;
using testing::quality_json;
using testing::ReceiverView;
using testing::VideoFigures;

using Clock = std::chrono::steady_clock;

struct SourcePath {
  const char* name;
  std::vector<const char*> removed;
  const char* source;
  const char* filter;
};

const SourcePath source_paths[] = {
    {"ZeroCopy", {}, "d3d11screencapturesrc", "d3d11_capsfilter"},
    {"Download", {"d3d11screencapturesrc"}, "d3d12screencapturesrc", "capsfilter"},
    {"SystemMemory", {"d3d11screencapturesrc", "d3d12screencapturesrc"}, "dx9screencapsrc", "capsfilter"},
    {"TestPattern", {"d3d11screencapturesrc", "d3d12screencapturesrc", "dx9screencapsrc"}, "videotestsrc",
     "capsfilter"},
};

void PrintTo(const SourcePath& path, std::ostream* os) { *os << path.name; }

class QualityChange : public testing::LiveChangesTest, public ::testing::WithParamInterface<SourcePath> {
 protected:
  // Waits for pictures of the quality's size, lets the stream settle, and takes its figures over what follows
  // until `key_frames` key frames and more than `frames` frames have come. The figures are counted in frames and
  // read from the stream's own timestamps, so a machine that passes the frames on slower only takes longer.
  VideoFigures settle_and_measure(const StreamQuality& q, int key_frames, int frames) {
    const Clock::time_point asked = Clock::now();
    EXPECT_TRUE(wait_for_picture([&](const testing::DecodedPicture& p) { return p.width == q.width && p.height == q.height; },
                                 asked, 30s))
        << "no " << q.width << "x" << q.height << " picture; last size " << receiver_->view().decoded_width << "x"
        << receiver_->view().decoded_height;
    std::this_thread::sleep_for(1s);
    const Clock::time_point from = Clock::now();
    VideoFigures figures;
    const bool enough = receiver_->wait_until(
        [&](const ReceiverView& view) {
          figures = testing::video_figures(view, from);
          return figures.key_frames >= key_frames && figures.frames > frames;
        },
        measure_timeout);
    const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
    EXPECT_TRUE(enough) << "in " << seconds << " s: " << figures.frames << " frames, " << figures.key_frames
                        << " key frames; wanted more than " << frames << " frames and " << key_frames << " key frames";
    std::printf("[%s %dx%d@%d] %d frames, %.1f fps by timestamps, %.1f frames/s arrived, key every %d frames, "
                "%.0f kbit/s by timestamps, %.0f kbit/s arrived\n",
                GetParam().name, q.width, q.height, q.fps, figures.frames, figures.frames_per_second,
                figures.frames / seconds, figures.key_frame_interval, figures.kilobits_per_stream_second,
                figures.kilobits_per_second);
    return figures;
  }

  // Bounds a measurement only: a loaded machine of two cores passes about 40 of the 60 frames a second.
  static constexpr std::chrono::seconds measure_timeout{60};
};

TEST_P(QualityChange, From720p30To1080p60AndBackWhileLive) {
  const SourcePath& path = GetParam();
  without_factories(path.removed);
  start(testing::start_arguments(*receiver_, testing::preset_720p30));
  ASSERT_TRUE(live_element(path.source)) << "the stream did not take the " << path.source << " path";

  VideoFigures before = settle_and_measure(testing::preset_720p30, 2, 5 * 15);
  EXPECT_NEAR(before.frames_per_second, 30, 4);
  EXPECT_NEAR(before.key_frame_interval, 60, 4);
  EXPECT_GT(before.kilobits_per_stream_second, 2500);
  EXPECT_LT(before.kilobits_per_stream_second, 4800);

  testing::Answer changed = call_command("set_stream_quality", json{{"quality", quality_json(testing::preset_1080p60)}});
  EXPECT_EQ(changed, (testing::Answer{true, nullptr}));
  EXPECT_NE(output_->out().find(
                "[GStreamer] set_stream_quality(StreamQuality { width: 1920, height: 1080, fps: 60, bitrate_kbps: 8000 })\n"),
            std::string::npos);
  ElementRef encoder = live_element("videoenc");
  EXPECT_EQ(testing::property_text(encoder.get(), "bitrate"), "8000");
  EXPECT_EQ(testing::property_text(encoder.get(), "vbv-buffer-size"), "3200");
  EXPECT_EQ(testing::property_text(encoder.get(), "gop-size"), "120");
  const std::string feature = std::string(path.filter) == "d3d11_capsfilter" ? "(memory:D3D11Memory)" : "";
  EXPECT_EQ(testing::property_text(live_element(path.filter).get(), "caps"),
            "video/x-raw" + feature + ", format=(string)NV12, width=(int)1920, height=(int)1080, framerate=(fraction)60/1");

  VideoFigures after = settle_and_measure(testing::preset_1080p60, 2, 5 * 20);
  EXPECT_NEAR(after.frames_per_second, 60, 6);
  EXPECT_NEAR(after.key_frame_interval, 120, 6);
  EXPECT_GT(after.kilobits_per_stream_second, 5500);
  EXPECT_LT(after.kilobits_per_stream_second, 11000);

  // And down again: a lower rate is as much a new rate to the converters as a higher one.
  EXPECT_EQ(call_command("set_stream_quality", json{{"quality", quality_json(testing::preset_720p30)}}),
            (testing::Answer{true, nullptr}));
  VideoFigures again = settle_and_measure(testing::preset_720p30, 0, 3 * 15);
  EXPECT_NEAR(again.frames_per_second, 30, 4);

  // The video never stopped: no stream error reached the bus watch.
  EXPECT_EQ(output_->err().find("[GStreamer ERROR]"), std::string::npos) << output_->err();
  EXPECT_EQ(output_->err().find("Internal data stream error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(SourcePaths, QualityChange, ::testing::ValuesIn(source_paths),
                         [](const ::testing::TestParamInfo<SourcePath>& info) { return std::string(info.param.name); });

class QualityChangeAlone : public testing::LiveChangesTest {};

TEST_F(QualityChangeAlone, WithoutAStreamIsRefused) {
  EXPECT_EQ(call_command("set_stream_quality", json{{"quality", quality_json(testing::preset_1080p60)}}),
            (testing::Answer{false, "No active pipeline"}));
  // Also after a stream has come and gone.
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
  EXPECT_EQ(call_command("set_stream_quality", json{{"quality", quality_json(testing::preset_1080p60)}}),
            (testing::Answer{false, "No active pipeline"}));
  EXPECT_EQ(output_->out().find("set_stream_quality("), std::string::npos);
}

}  // namespace
}  // namespace kelvane
