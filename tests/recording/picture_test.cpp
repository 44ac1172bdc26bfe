// What a viewer's player and a clip's reader make of a window: the colour description the live stream, the
// recording and the clip carry, read by ffprobe, and their pictures decoded by ffmpeg's default conversion
// (a reader that is not GStreamer and guesses nothing the stream does not say); and a window of another shape
// than 16:9 kept in its shape in the recording and in a clip cut from it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "export_media.hpp"
#include "gstreamer/clip_export.hpp"
#include "gstreamer/stream_stop.hpp"
#include "recording_fixture.hpp"
#include "support/child_process.hpp"
#include "test_display.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using testing::Rgb;

// A saturated green, far from grey: a matrix other than the one the samples were made with moves it by 20 to
// 30 steps (BT.709 samples read as BT.601 give about (62, 232, 84)).
constexpr std::uint32_t window_colour = 0x30d050;
constexpr double colour_tolerance = 8.0;

Rgb rgb_of(std::uint32_t colour) {
  return Rgb{static_cast<double>(colour >> 16), static_cast<double>((colour >> 8) & 0xff),
             static_cast<double>(colour & 0xff)};
}

void expect_colour(const Rgb& seen, std::uint32_t colour, double tolerance, const std::string& where) {
  const Rgb wanted = rgb_of(colour);
  EXPECT_NEAR(seen.r, wanted.r, tolerance) << where;
  EXPECT_NEAR(seen.g, wanted.g, tolerance) << where;
  EXPECT_NEAR(seen.b, wanted.b, tolerance) << where;
}

// The colour description of a probed picture stream, as ffprobe names it.
struct ColourDescription {
  std::string space, primaries, transfer, range;
  bool operator==(const ColourDescription&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ColourDescription& d) {
  return out << "{" << d.space << ", " << d.primaries << ", " << d.transfer << ", " << d.range << "}";
}

ColourDescription colour_description(const nlohmann::json& video) {
  return ColourDescription{video.value("color_space", ""), video.value("color_primaries", ""),
                           video.value("color_transfer", ""), video.value("color_range", "")};
}

const ColourDescription bt709{"bt709", "bt709", "bt709", "tv"};

// The first picture of a bare H.264 stream (it has no times to seek by) as ffmpeg shows it, in RGB.
std::vector<std::uint8_t> first_picture(const std::string& path) {
  int status = -1;
  const std::string out = testing::run_and_capture({"timeout", "120", "ffmpeg", "-hide_banner", "-loglevel", "error",
                                                    "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                                                    "rgb24", "-"},
                                                   &status);
  EXPECT_EQ(status, 0) << "ffmpeg could not decode " << path;
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

class Picture : public testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    screen_ = std::make_unique<testing::TestDisplay>(display_->display());
  }
  void TearDown() override {
    // The stream goes first: its windows vanish with their client.
    stop_stream_pipeline();
    screen_.reset();
    RecordingTest::TearDown();
  }

  nlohmann::json window_stream(std::uint32_t window, const StreamQuality& quality) const {
    nlohmann::json args = testing::start_arguments(*receiver_, quality);
    args["windowHandle"] = window;
    return args;
  }

  std::unique_ptr<testing::TestDisplay> screen_;
};

// The stream is written as the receiver gets it and read back apart from the program: at a small and at an HD
// size (which GStreamer converts with different matrices unless told), the stream says how it was made, and
// ffmpeg shows the window's colour.
TEST_F(Picture, TheLiveStreamDescribesItsColourAsItWasConverted) {
  struct Case {
    const char* name;
    StreamQuality quality;
    ColourDescription description;
  };
  const Case cases[] = {
      {"640 x 360", testing::small_quality, {"smpte170m", "smpte170m", "smpte170m", "tv"}},
      {"720p30", testing::preset_720p30, bt709},
  };
  const std::uint32_t window = screen_->create_window(200, 120, 640, 400, window_colour);
  screen_->sync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string received = file(std::string(c.name) + ".h264");
    receiver_ = std::make_unique<testing::RtpReceiver>();
    receiver_->keep_video_stream(received);
    start(window_stream(window, c.quality));
    ASSERT_TRUE(receiver_->wait_until([](const testing::ReceiverView& v) { return v.decoded_video_frames >= 30; },
                                      30s));
    ASSERT_EQ(stop(), (testing::Answer{true, nullptr}));
    // The receiver closes its file as it goes.
    receiver_.reset();

    const nlohmann::json probed = testing::probe(received);
    auto video = testing::stream_of(probed, "video");
    ASSERT_TRUE(video) << probed.dump();
    EXPECT_EQ((*video)["width"], c.quality.width);
    EXPECT_EQ((*video)["height"], c.quality.height);
    EXPECT_EQ(colour_description(*video), c.description);
    const std::vector<std::uint8_t> frame = first_picture(received);
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(c.quality.width * c.quality.height * 3)) << probed.dump();
    const int cx = c.quality.width / 2, cy = c.quality.height / 2;
    expect_colour(testing::mean_colour(frame, c.quality.width, cx - 16, cy - 16, cx + 16, cy + 16), window_colour,
                  colour_tolerance, "centre of the live picture");
  }
}

// Where the green of a decoded row crosses halfway from black to the window's, near `near` (the window's edge).
std::optional<double> window_edge(const std::vector<std::uint8_t>& frame, int width, int row, double near,
                                  bool entering) {
  std::vector<std::uint8_t> greens(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x)
    greens[static_cast<std::size_t>(x)] = frame[(static_cast<std::size_t>(row) * width + x) * 3 + 1];
  const int green = static_cast<int>(rgb_of(window_colour).g);
  return entering ? testing::crossing_near(greens, near, 0, green, 12)
                  : testing::crossing_near(greens, near, green, 0, 12);
}

// A 5:3 window (400 x 240) recorded: the file is 1920 x 1080 of square pixels, shown at 16:9, with the window
// as wide as its own shape makes it at the full height (1800 pixels) between black borders; a clip cut from
// it is shown at 9:16 and shows the window's colour. Both files describe their colour.
TEST_F(Picture, AWindowOfAnotherShapeKeepsItInTheRecordingAndItsClip) {
  const std::uint32_t window = screen_->create_window(100, 100, 400, 240, window_colour);
  screen_->sync();
  start(window_stream(window, testing::preset_720p30));
  ASSERT_TRUE(stream_flows());
  const std::string recording = file("window.mp4");
  record_for(recording, 2500ms);

  const nlohmann::json probed = testing::probe(recording);
  auto video = testing::stream_of(probed, "video");
  ASSERT_TRUE(video) << probed.dump();
  EXPECT_EQ((*video)["width"], 1920);
  EXPECT_EQ((*video)["height"], 1080);
  EXPECT_EQ(video->value("sample_aspect_ratio", ""), "1:1");
  EXPECT_EQ(video->value("display_aspect_ratio", ""), "16:9");
  EXPECT_EQ(colour_description(*video), bt709);

  const std::vector<std::uint8_t> frame = testing::decode_frame(recording, 1.0, "rgb24");
  ASSERT_EQ(frame.size(), static_cast<std::size_t>(1920 * 1080 * 3));
  // 1080 rows of a 5:3 picture are 1800 columns: 60 of border on either side.
  for (int row : {100, 540, 980}) {
    SCOPED_TRACE("row " + std::to_string(row));
    auto left = window_edge(frame, 1920, row, 60, true);
    auto right = window_edge(frame, 1920, row, 1860, false);
    ASSERT_TRUE(left && right);
    EXPECT_NEAR(*left, 60, 2);
    EXPECT_NEAR(*right, 1860, 2);
  }
  expect_colour(testing::mean_colour(frame, 1920, 0, 0, 50, 1080), 0x000000, 4, "left border");
  expect_colour(testing::mean_colour(frame, 1920, 1870, 0, 1920, 1080), 0x000000, 4, "right border");
  // Full height: no border above or below.
  expect_colour(testing::mean_colour(frame, 1920, 80, 0, 1840, 8), window_colour, colour_tolerance, "top rows");
  expect_colour(testing::mean_colour(frame, 1920, 80, 1072, 1840, 1080), window_colour, colour_tolerance,
                "bottom rows");
  expect_colour(testing::mean_colour(frame, 1920, 80, 40, 1840, 1040), window_colour, colour_tolerance, "window");

  const std::string clip = file("clips/window-clip.mp4");
  auto app = std::make_shared<testing::RecordingAppHandle>();
  const Status exported = run_clip_export(recording, clip, 0.5, 2.0, 0.5f, std::nullopt, ClipProgressEmitter{app, "clip"});
  ASSERT_TRUE(exported) << exported.error();
  const nlohmann::json clip_probed = testing::probe(clip);
  auto clip_video = testing::stream_of(clip_probed, "video");
  ASSERT_TRUE(clip_video) << clip_probed.dump();
  EXPECT_EQ((*clip_video)["width"], 1080);
  EXPECT_EQ((*clip_video)["height"], 1920);
  EXPECT_EQ(clip_video->value("sample_aspect_ratio", ""), "1:1");
  EXPECT_EQ(clip_video->value("display_aspect_ratio", ""), "9:16");
  EXPECT_EQ(colour_description(*clip_video), bt709);
  const std::vector<std::uint8_t> clip_frame = testing::decode_frame(clip, 0.5, "rgb24");
  ASSERT_EQ(clip_frame.size(), static_cast<std::size_t>(1080 * 1920 * 3));
  expect_colour(testing::mean_colour(clip_frame, 1080, 40, 40, 1040, 1880), window_colour, colour_tolerance,
                "clip");
}

}  // namespace
}  // namespace kelvane
