// Clip exports of real files, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "export_media.hpp"
#include "gstreamer/clip_export.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

using testing::TempDir;

constexpr int clip_width = 1080;
constexpr int clip_height = 1920;

struct Export {
  Status status;
  std::vector<float> progress;
};

// Runs an export with an emitter that records what the page would receive.
Export export_clip(const std::string& input, const std::string& output, double start, double end, float offset,
                   const std::optional<std::filesystem::path>& watermark = std::nullopt) {
  auto app = std::make_shared<testing::RecordingAppHandle>();
  Status status = run_clip_export(input, output, start, end, offset, watermark, ClipProgressEmitter{app, "clip-1"});
  Export result{std::move(status), {}};
  for (const auto& [event, payload] : app->events()) {
    EXPECT_EQ(event, "clip-export-progress");
    EXPECT_EQ(payload["clipId"], "clip-1");
    result.progress.push_back(static_cast<float>(payload["percent"].get<double>()));
  }
  return result;
}

// The probe of a written clip, with the checks every exported video must pass.
nlohmann::json expect_vertical_h264(const std::string& output) {
  const nlohmann::json probed = testing::probe(output);
  EXPECT_NE(probed.value("format", nlohmann::json::object()).value("format_name", "").find("mp4"), std::string::npos)
      << probed.dump();
  EXPECT_EQ(testing::count_streams(probed, "video"), 1);
  auto video = testing::stream_of(probed, "video");
  if (!video) return probed;
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], clip_width);
  EXPECT_EQ((*video)["height"], clip_height);
  // 4:2:0, which players and the posting platforms accept (not High 4:4:4 Predictive).
  EXPECT_EQ((*video)["pix_fmt"], "yuv420p");
  EXPECT_EQ((*video)["profile"].get<std::string>().find("4:4:4"), std::string::npos) << (*video)["profile"];
  return probed;
}

void expect_progress_sequence(const std::vector<float>& progress) {
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0f);
  EXPECT_EQ(progress.back(), 1.0f);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i], progress[i - 1]) << "event " << i;
    EXPECT_LE(progress[i], 1.0f);
  }
}

class ClipExport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new TempDir("kelvane-export-media");
    testing::make_source(bands_1080(), {.width = 1920, .height = 1080, .seconds = 2.0, .picture = "bands"});
    testing::make_source(bands_720(), {.width = 1280, .height = 720, .seconds = 2.0, .picture = "bands"});
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  static std::string bands_1080() { return media->file("bands-1080.mp4"); }
  static std::string bands_720() { return media->file("bands-720.mp4"); }

  TempDir out{"kelvane-export-out"};
  static TempDir* media;
};
TempDir* ClipExport::media = nullptr;

// The window of the source that the clip shows is found again in the decoded clip: every band edge of the
// source sits where the crop and the scale put it, and every band shows its own level.
TEST_F(ClipExport, CropsTheChosenNineBySixteenWindowAndScalesItTo1080x1920) {
  struct Case {
    const char* name;
    int source_width;
    float offset;
    int left;  // columns removed on the left
    int kept;
  };
  const Case cases[] = {
      {"1080p middle", 1920, 0.5f, 656, 608},   {"1080p left edge", 1920, 0.0f, 0, 608},
      {"1080p past the right edge counts as 1", 1920, 1.7f, 1312, 608},
      {"720p at 0.3", 1280, 0.3f, 262, 404},     {"720p below 0 counts as 0", 1280, -0.2f, 0, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = out.file(std::string("nested/folders/") + c.name + ".mp4");
    const std::string input = c.source_width == 1920 ? bands_1080() : bands_720();
    Export result = export_clip(input, output, 0.5, 1.5, c.offset);
    ASSERT_TRUE(result.status) << result.status.error();
    const nlohmann::json probed = expect_vertical_h264(output);
    EXPECT_NEAR(testing::number(probed["format"]["duration"]), 1.0, 1.0 / 30);

    const std::vector<std::uint8_t> frame = testing::decode_frame(output, 0.5, "gray");
    ASSERT_EQ(frame.size(), static_cast<std::size_t>(clip_width * clip_height));
    const double scale = static_cast<double>(clip_width) / c.kept;
    int edges_checked = 0;
    int bands_checked = 0;
    for (int row_index : {clip_height / 4, clip_height / 2, 3 * clip_height / 4}) {
      const std::vector<std::uint8_t> row(frame.begin() + row_index * clip_width,
                                          frame.begin() + (row_index + 1) * clip_width);
      for (int band = 1; band * testing::band_width < c.source_width; ++band) {
        const double expected = (band * testing::band_width - c.left) * scale;
        if (expected < 10 || expected > clip_width - 10) continue;
        auto found = testing::crossing_near(row, expected, testing::band_level(band - 1), testing::band_level(band), 6);
        ASSERT_TRUE(found) << "no edge near " << expected << " (band " << band << ")";
        EXPECT_NEAR(*found, expected, 1.2) << "band " << band;
        ++edges_checked;
      }
      for (int band = 0; band * testing::band_width < c.source_width; ++band) {
        const double centre = ((band + 0.5) * testing::band_width - c.left) * scale;
        if (centre < 5 || centre > clip_width - 5) continue;
        const int x = static_cast<int>(centre);
        const double mean = std::accumulate(row.begin() + x - 3, row.begin() + x + 4, 0.0) / 7.0;
        EXPECT_NEAR(mean, testing::band_level(band), 4.0) << "band " << band;
        ++bands_checked;
      }
    }
    EXPECT_GE(edges_checked, 3 * 9);
    EXPECT_GE(bands_checked, 3 * 9);
  }
}

// Key frames every second: a clip from 1.5 s must begin with the source's frame at 1.5 s, not 1.0 s.
TEST_F(ClipExport, TakesTheExactRangeFromTheFrameAtItsStart) {
  const std::string input = out.file("counter.mp4");
  testing::make_source(input, {.width = 1280, .height = 720, .seconds = 4.0, .picture = "counter"});
  const std::string output = out.file("range.mp4");
  Export result = export_clip(input, output, 1.5, 3.0, 0.5f);
  ASSERT_TRUE(result.status) << result.status.error();
  const nlohmann::json probed = expect_vertical_h264(output);
  EXPECT_NEAR(testing::number(probed["format"]["duration"]), 1.5, 1.0 / 30);
  auto video = testing::stream_of(probed, "video");
  ASSERT_TRUE(video);
  EXPECT_NEAR(testing::number((*video)["duration"]), 1.5, 1.0 / 30);
  EXPECT_NEAR(testing::number((*video)["nb_frames"]), 45, 1);
  auto audio = testing::stream_of(probed, "audio");
  ASSERT_TRUE(audio);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_NEAR(testing::number((*audio)["duration"]), 1.5, 0.1);

  auto mean = [](const std::vector<std::uint8_t>& frame) {
    return std::accumulate(frame.begin(), frame.end(), 0.0) / static_cast<double>(frame.size());
  };
  const double at_start = mean(testing::decode_frame(input, 1.5, "gray"));
  const double at_key_frame = mean(testing::decode_frame(input, 1.0, "gray"));
  ASSERT_GT(std::abs(at_start - at_key_frame), 15.0);  // the source tells the two apart
  EXPECT_NEAR(mean(testing::decode_frame(output, 0.0, "gray")), at_start, 3.0);
}

TEST_F(ClipExport, SourceWithoutSoundGivesVideoOnly) {
  const std::string input = out.file("silent.mp4");
  testing::make_source(input, {.width = 1280, .height = 720, .seconds = 2.0, .audio = false});
  const std::string output = out.file("silent-clip.mp4");
  Export result = export_clip(input, output, 0.0, 1.0, 0.5f);
  ASSERT_TRUE(result.status) << result.status.error();
  const nlohmann::json probed = expect_vertical_h264(output);
  EXPECT_EQ(testing::count_streams(probed, "audio"), 0);
  EXPECT_NEAR(testing::number(probed["format"]["duration"]), 1.0, 1.0 / 30);
}

TEST_F(ClipExport, SourceWithoutVideoGivesAnAudioOnlyClip) {
  const std::string input = out.file("sound.mp4");
  testing::make_source(input, {.seconds = 3.0, .video = false});
  const std::string output = out.file("sound-clip.mp4");
  Export result = export_clip(input, output, 1.0, 2.5, 0.5f);
  ASSERT_TRUE(result.status) << result.status.error();
  const nlohmann::json probed = testing::probe(output);
  EXPECT_EQ(testing::count_streams(probed, "video"), 0);
  ASSERT_EQ(testing::count_streams(probed, "audio"), 1);
  EXPECT_EQ((*testing::stream_of(probed, "audio"))["codec_name"], "aac");
  EXPECT_NEAR(testing::number(probed["format"]["duration"]), 1.5, 0.1);
  expect_progress_sequence(result.progress);
}

// Decoded 4:4:4 reaches the encoder as 4:4:4 unless the branch says otherwise.
TEST_F(ClipExport, FullChromaSourceStillGivesA420Clip) {
  const std::string input = out.file("full-chroma.mp4");
  testing::make_source(input, {.width = 1920, .height = 1080, .seconds = 1.5, .audio = false,
                               .pixel_format = "yuv444p"});
  ASSERT_EQ((*testing::stream_of(testing::probe(input), "video"))["pix_fmt"], "yuv444p");
  const std::string output = out.file("full-chroma-clip.mp4");
  Export result = export_clip(input, output, 0.0, 1.0, 0.5f);
  ASSERT_TRUE(result.status) << result.status.error();
  expect_vertical_h264(output);
}

// The clip studio opens MOV, MKV, WebM and M4V files besides the MP4 recordings.
TEST_F(ClipExport, ReadsTheOtherContainersTheClipStudioOpens) {
  struct Case {
    const char* file;
    const char* video_codec;
    const char* audio_codec;
  };
  const Case cases[] = {
      {"source.mov", "libx264", "aac"},
      {"source.mkv", "libx264", "aac"},
      {"source.m4v", "libx264", "aac"},
      {"source.webm", "libvpx", "libopus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string input = out.file(c.file);
    testing::make_source(input, {.width = 1280, .height = 720, .seconds = 2.0, .video_codec = c.video_codec,
                                 .audio_codec = c.audio_codec});
    const std::string output = out.file(std::string(c.file) + ".clip.mp4");
    Export result = export_clip(input, output, 0.5, 1.5, 0.5f);
    ASSERT_TRUE(result.status) << result.status.error();
    const nlohmann::json probed = expect_vertical_h264(output);
    EXPECT_EQ(testing::count_streams(probed, "audio"), 1);
    EXPECT_NEAR(testing::number(probed["format"]["duration"]), 1.0, 1.0 / 30);
  }
}

TEST_F(ClipExport, ProgressGoesFromZeroThroughRisingValuesToOne) {
  const std::string input = out.file("long.mp4");
  testing::make_source(input, {.width = 1280, .height = 720, .seconds = 8.0});
  Export result = export_clip(input, out.file("long-clip.mp4"), 1.0, 7.0, 0.5f);
  ASSERT_TRUE(result.status) << result.status.error();
  expect_progress_sequence(result.progress);
  const auto between = std::count_if(result.progress.begin(), result.progress.end(),
                                     [](float p) { return p > 0.0f && p < 1.0f; });
  EXPECT_GE(between, 1) << "no progress between the first and the last event";
}

TEST_F(ClipExport, FailuresAndTheirTexts) {
  const std::string not_video = out.file("notes.mp4");
  std::ofstream(not_video) << "this is not a video";
  struct Case {
    const char* name;
    std::string input;
    double start;
    double end;
    std::string prefix;          // the text begins with this
    std::vector<std::string> parts;  // and holds these
  };
  const Case cases[] = {
      {"a missing file fails when pausing, with the file source's error", out.file("missing.mp4"), 0.0, 1.0,
       "Failed to pause export pipeline \xE2\x80\x94 error from Some(\"/GstPipeline:pipeline",
       {"/GstFileSrc:filesrc", "\"): Resource not found.  debug=Some(\""}},
      {"a file that is no video fails in the preroll", not_video, 0.0, 1.0,
       "Export preroll failed \xE2\x80\x94 error from Some(\"/GstPipeline:pipeline", {"debug="}},
      {"start equal to end", bands_720(), 1.0, 1.0, "Clip end must be after start", {}},
      {"end before start", bands_720(), 1.5, 0.5, "Clip end must be after start", {}},
      {"an end no seek position can reach", bands_720(), 0.0, 1e12, "Clip end is beyond the longest seekable time",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = out.file(std::string("failed/") + c.name + "/clip.mp4");
    Export result = export_clip(c.input, output, c.start, c.end, 0.5f);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error().rfind(c.prefix, 0), 0u) << result.status.error();
    for (const std::string& part : c.parts) EXPECT_NE(result.status.error().find(part), std::string::npos) << part;
    EXPECT_TRUE(result.progress.empty()) << "a failure before playing sends no progress";
  }
  // The range is checked before anything is written.
  EXPECT_FALSE(std::filesystem::exists(out.file("failed/start equal to end")));
  EXPECT_FALSE(std::filesystem::exists(out.file("failed/end before start")));
}

}  // namespace
}  // namespace kelvane
