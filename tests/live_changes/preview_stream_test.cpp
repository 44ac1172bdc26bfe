// get_preview_frame on real live streams: nothing before and after, 1920 x 1080 JPEGs about fifteen times a
// second while live at either stream rate, every quick call answered, and a stream that cannot have a preview.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "answer_printer.hpp"
#include "live_changes_fixture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::call_command;

struct Jpeg {
  int width = 0, height = 0;
  bool starts_with_soi = false;
};

std::optional<Jpeg> decode(const std::string& base64) {
  gsize size = 0;
  guchar* bytes = g_base64_decode(base64.c_str(), &size);
  std::optional<Jpeg> jpeg;
  if (size >= 4) {
    Jpeg header;
    header.starts_with_soi = bytes[0] == 0xFF && bytes[1] == 0xD8;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(handle, bytes, size, &header.width, &header.height, &subsampling, &colourspace) == 0)
      jpeg = header;
    tjDestroy(handle);
  }
  g_free(bytes);
  return jpeg;
}

class PreviewFrames : public testing::LiveChangesTest {
 protected:
  static constexpr int preview_frames_wanted = 30;

  // Keeps a small window moving, so that every captured picture differs from the one before.
  void start_motion() {
    const std::uint32_t window = screen_->create_window(0, 0, 120, 120, 0xf0c020);
    mover_ = std::thread([this, window] {
      for (int step = 0; step < 20000 && !stop_motion_.load(); ++step) {
        screen_->move_resize(window, (step * 7) % 1100, (step * 3) % 560, 120, 120);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void TearDown() override {
    stop_motion_.store(true);
    if (mover_.joinable()) mover_.join();
    testing::LiveChangesTest::TearDown();
  }

  std::string preview() {
    Answer answer = call_command("get_preview_frame", json::object());
    EXPECT_TRUE(answer.ok) << answer.value.dump();
    return answer.ok ? answer.value.get<std::string>() : "";
  }

  // Polls as the page does but faster until `wanted` distinct preview frames have come (bounded); their count,
  // how many came a second, and the last text.
  struct PreviewRun {
    int distinct = 0;
    double per_second = 0;
    std::string last;
  };
  PreviewRun preview_frames(int wanted) {
    std::set<std::string> seen;
    std::string last;
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000 && static_cast<int>(seen.size()) < wanted; ++i) {
      last = preview();
      if (!last.empty()) seen.insert(last);
      std::this_thread::sleep_for(10ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    return {static_cast<int>(seen.size()), seen.size() / seconds, last};
  }

  std::thread mover_;
  std::atomic<bool> stop_motion_{false};
};

TEST_F(PreviewFrames, FifteenJpegsASecondOfTheSentPictureWhateverTheStreamsRate) {
  EXPECT_EQ(preview(), "");
  start_motion();
  start(testing::start_arguments(*receiver_, testing::preset_720p30));
  EXPECT_NE(output_->out().find("[Preview] Preview branch attached (d3d11screencapturesrc \xE2\x86\x92 1920x1080 @15fps "
                                "JPEG q90)\n"),
            std::string::npos);
  ASSERT_TRUE(video_flows());
  for (int i = 0; i < 200 && preview().empty(); ++i) std::this_thread::sleep_for(50ms);

  // The branch's rate shows in its frames' timestamps: each a whole number of fifteenths of a second after the one
  // before, at every stream rate. How many of them a second the machine lets through is the benchmark's figure.
  ElementRef encoder = live_element("preview_jpegenc");
  ASSERT_TRUE(encoder);
  testing::BufferStamps stamps(encoder.get());
  for (const StreamQuality& quality : {testing::preset_720p30, testing::preset_1080p60}) {
    SCOPED_TRACE(quality.fps);
    if (quality.fps != testing::preset_720p30.fps) {
      ASSERT_EQ(call_command("set_stream_quality", json{{"quality", testing::quality_json(quality)}}),
                (Answer{true, nullptr}));
      std::this_thread::sleep_for(1s);
    }
    stamps.clear();
    const auto [distinct, per_second, last] = preview_frames(preview_frames_wanted);
    const std::vector<GstClockTime> taken = stamps.stamps();
    std::printf("stream at %d fps: %.1f preview frames a second\n", quality.fps, per_second);
    EXPECT_EQ(distinct, preview_frames_wanted);
    // Never more than the branch's rate (a loaded machine only gives fewer).
    EXPECT_LT(per_second, 21.0);
    // The first frame seen may have been waiting from before the stamps were cleared.
    EXPECT_GE(taken.size() + 1, static_cast<std::size_t>(distinct));
    EXPECT_EQ(testing::step_off_the_rate(taken, GST_SECOND / 15), "");
    // Thinned to the rate, not below it: some frame follows the one before by a single fifteenth.
    EXPECT_TRUE(testing::has_single_step(taken, GST_SECOND / 15));
    std::optional<Jpeg> jpeg = decode(last);
    ASSERT_TRUE(jpeg) << "not a JPEG in Base64: " << last.substr(0, 40);
    EXPECT_TRUE(jpeg->starts_with_soi);
    EXPECT_EQ(jpeg->width, 1920);
    EXPECT_EQ(jpeg->height, 1080);
  }

  // Twenty calls at once: each answered, each with a frame.
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < 20; ++i) calls.push_back(testing::start_call("get_preview_frame", json::object()));
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    Answer answer = call.get();
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(decode(answer.value.get<std::string>()));
  }

  EXPECT_EQ(stop(), (Answer{true, nullptr}));
  EXPECT_EQ(preview(), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(preview(), "");
}

TEST_F(PreviewFrames, AStreamWhosePreviewCannotTakeItsFramesGoesLiveWithout) {
  without_factories({"d3d11download"});
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  EXPECT_NE(output_->err().find("[Preview] Failed to link preview chain, skipping\n"), std::string::npos);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(preview(), "");
  EXPECT_EQ(output_->err().find("[GStreamer ERROR]"), std::string::npos) << output_->err();
}

}  // namespace
}  // namespace kelvane
