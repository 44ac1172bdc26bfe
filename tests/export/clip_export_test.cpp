// Clip exports of real files, read back by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <numeric>
#include <string>
#include <vector>

#include "export_media.hpp"
#include "gstreamer/clip_export.hpp"
#include "gstreamer/gst_setup.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"
#include "support/hidden_factories.hpp"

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

// The export of `export_clip`, given at most `limit`: an export that never ends fails the test and ends this
// process, since its thread cannot be taken back.
Export export_clip_within(std::chrono::seconds limit, const std::string& input, const std::string& output,
                          double start, double end, float offset,
                          const std::optional<std::filesystem::path>& watermark = std::nullopt) {
  auto promise = std::make_shared<std::promise<Export>>();
  std::future<Export> result = promise->get_future();
  std::thread([=] { promise->set_value(export_clip(input, output, start, end, offset, watermark)); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the export of " << input << " did not end within " << limit.count() << " s";
    std::fflush(stdout);
    std::_Exit(1);
  }
  return result.get();
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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
  // And says how its colours are made, so that no player has to guess.
  for (const char* field : {"color_space", "color_primaries", "color_transfer", "color_range"})
    EXPECT_NE(video->value(field, "unknown"), "unknown") << field;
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

// The clip's pixels keep the source's shape through the cut. A source of square pixels gives a clip of square
// pixels, shown at 9:16 although its window is rounded to even columns (608 of 607.5, 404 of 405); a recording
// stretched to the full frame (pixels of 15:16, a 5:3 window scaled to 1920 x 1080) exports as it always has.
TEST_F(ClipExport, TheClipIsShownAtNineBySixteenWhenTheSourcesPixelsAreSquare) {
  struct Case {
    const char* name;
    std::string input;
    const char* pixels;  // ffprobe's sample and display aspect ratios of the clip
    const char* shown;
  };
  const std::string stretched = out.file("stretched.mp4");
  testing::make_source(stretched, {.width = 1920, .height = 1080, .seconds = 1.0, .audio = false,
                                   .pixel_shape = "15/16"});
  const Case cases[] = {
      {"1920 x 1080, square pixels", bands_1080(), "1:1", "9:16"},
      {"1280 x 720, square pixels", bands_720(), "1:1", "9:16"},
      {"1920 x 1080 stretched from 5:3", stretched, "76:81", "19:36"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = out.file(std::string(c.name) + ".mp4");
    Export result = export_clip(c.input, output, 0.0, 0.5, 0.5f);
    ASSERT_TRUE(result.status) << result.status.error();
    const nlohmann::json probed = expect_vertical_h264(output);
    auto video = testing::stream_of(probed, "video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->value("sample_aspect_ratio", ""), c.pixels);
    EXPECT_EQ(video->value("display_aspect_ratio", ""), c.shown);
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

// Fragmented MP4 sources: one written by ffmpeg (B-frames, a fragment per key frame every second) and one
// written as the program's recording branch writes its recordings (GStreamer's fragmented writer, times running
// on from a live stream that had been going for 7 s). Every clip has both tracks of its own length and begins
// on the source's frame at the clip's start, in the first fragment, in a later one and across several.
TEST_F(ClipExport, ClipsOfFragmentedFilesHaveBothTracksAndBeginOnTheirFirstFrame) {
  const std::string plain = out.file("counter-b-frames.mp4");
  testing::make_source(plain, {.width = 1280, .height = 720, .seconds = 4.0, .picture = "counter",
                               .x264_preset = "veryfast"});
  const std::string by_ffmpeg = out.file("fragmented-by-ffmpeg.mp4");
  testing::make_source(by_ffmpeg, {.width = 1280, .height = 720, .seconds = 4.0, .picture = "counter",
                                   .x264_preset = "veryfast", .movflags = "frag_keyframe+empty_moov"});
  const std::string like_ours = out.file("fragmented-like-a-recording.mp4");
  testing::rewrite_as_live_recording(plain, like_ours, 7.0);

  auto mean = [](const std::vector<std::uint8_t>& frame) {
    return std::accumulate(frame.begin(), frame.end(), 0.0) / static_cast<double>(frame.size());
  };
  struct Range {
    double start;
    double end;
  };
  for (const std::string& input : {by_ffmpeg, like_ours}) {
    for (const Range range : {Range{0.0, 1.5}, Range{1.5, 2.5}, Range{0.6, 2.7}}) {
      SCOPED_TRACE(input + " from " + std::to_string(range.start) + " to " + std::to_string(range.end));
      const std::string output = out.file("fragmented-clip.mp4");
      Export result = export_clip_within(std::chrono::seconds(120), input, output, range.start, range.end, 0.5f);
      ASSERT_TRUE(result.status) << result.status.error();
      expect_progress_sequence(result.progress);
      const nlohmann::json probed = expect_vertical_h264(output);
      const double length = range.end - range.start;
      auto video = testing::stream_of(probed, "video");
      ASSERT_TRUE(video);
      // A fragmented source's picture may begin a frame or two after its sound (B-frames' delay; ffmpeg reads
      // it so too): it then begins that late in the clip and ends with it.
      const double video_start = testing::number((*video)["start_time"]);
      EXPECT_LE(video_start, 2.5 / 30);
      EXPECT_NEAR(video_start + testing::number((*video)["duration"]), length, 2.0 / 30);
      auto audio = testing::stream_of(probed, "audio");
      ASSERT_TRUE(audio) << probed.dump();
      EXPECT_EQ((*audio)["codec_name"], "aac");
      EXPECT_NEAR(testing::number((*audio)["duration"]), length, 0.05);
      // The sound decodes: one second of it in the clip is a second's worth of samples.
      EXPECT_NEAR(static_cast<double>(testing::decoded_audio_samples(output)) / 48000.0, length, 0.05);
      // The first picture is the one the source shows at the clip's start, as ffmpeg reads the source.
      const double expected = mean(testing::decode_frame(input, std::max(range.start, video_start), "gray"));
      EXPECT_NEAR(mean(testing::decode_frame(output, video_start, "gray")), expected, 3.0);
    }
  }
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
  ::testing::internal::CaptureStderr();
  Export result = export_clip(input, out.file("long-clip.mp4"), 1.0, 7.0, 0.5f);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.status) << result.status.error();
  // A working export prints nothing a reader would take for a failure.
  EXPECT_EQ(printed.find("CRITICAL"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("WARNING"), std::string::npos) << printed;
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

// The file sink empties its file when it opens it, before the source has read anything: an output that is the
// input under another spelling or through a link would leave the recording at 0 bytes.
TEST_F(ClipExport, AnOutputThatIsTheInputIsRefusedAndTheInputKept) {
  const std::string input = out.file("keep/recording.mp4");
  std::filesystem::create_directories(out.file("keep"));
  std::filesystem::copy_file(bands_720(), input);
  const std::string original = file_bytes(input);
  ASSERT_FALSE(original.empty());
  std::filesystem::create_symlink(input, out.file("keep/link.mp4"));
  std::filesystem::create_hard_link(input, out.file("keep/hard.mp4"));
  std::filesystem::create_directories(out.file("keep/sub"));
  std::filesystem::create_directory_symlink(out.file("keep"), out.file("keep-folder-link"));
  const std::filesystem::path relative = std::filesystem::relative(input, std::filesystem::current_path());

  const struct {
    const char* name;
    std::string output;
  } cases[] = {
      {"the same path", input},
      {"the same path respelt", out.file("keep/./sub/../recording.mp4")},
      {"a path relative to the working folder", relative.string()},
      {"a symbolic link to it", out.file("keep/link.mp4")},
      {"a hard link to it", out.file("keep/hard.mp4")},
      {"a path through a linked folder", out.file("keep-folder-link/recording.mp4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Export result = export_clip_within(std::chrono::seconds(120), input, c.output, 0.5, 1.5, 0.5f);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error(), "Clip output must not be the input file");
    EXPECT_TRUE(result.progress.empty());
    EXPECT_TRUE(file_bytes(input) == original) << "the input was changed: " << file_bytes(input).size() << " bytes left of "
                                                << original.size();
  }
  EXPECT_TRUE(std::filesystem::is_symlink(out.file("keep/link.mp4")));

  // An output that is no file at all is refused before anything is made.
  ASSERT_EQ(::mkfifo(out.file("keep/fifo.mp4").c_str(), 0600), 0);
  std::filesystem::create_symlink(out.file("keep/nowhere/none.mp4"), out.file("keep/dangling.mp4"));
  const struct {
    const char* name;
    std::string output;
  } not_files[] = {
      {"a folder", out.file("keep/sub")},
      {"a FIFO, which would wait for a reader for good", out.file("keep/fifo.mp4")},
      {"a device", "/dev/null"},
      {"a link to nothing", out.file("keep/dangling.mp4")},
  };
  for (const auto& c : not_files) {
    SCOPED_TRACE(c.name);
    Export result = export_clip_within(std::chrono::seconds(120), input, c.output, 0.5, 1.5, 0.5f);
    ASSERT_FALSE(result.status);
    EXPECT_EQ(result.status.error(), "Clip output must be a regular file or a new file");
    EXPECT_TRUE(result.progress.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(out.file("keep/nowhere")));

  // A clip beside it, and a clip written over a link to another file, are written as before.
  Export beside = export_clip_within(std::chrono::seconds(120), input, out.file("keep/clip.mp4"), 0.5, 1.5, 0.5f);
  ASSERT_TRUE(beside.status) << beside.status.error();
  expect_vertical_h264(out.file("keep/clip.mp4"));
  EXPECT_TRUE(file_bytes(input) == original);
}

// A branch that cannot be built fails the export with its own text, also when the muxer has already asked for
// the track that the branch would have fed; the call always ends.
TEST_F(ClipExport, ABranchThatCannotBeBuiltFailsTheExport) {
  // The factories can be hidden only from a registry that GStreamer has loaded.
  ASSERT_TRUE(init_gstreamer());
  const std::string not_an_image = out.file("watermark.png");
  std::ofstream(not_an_image) << "this is no picture";
  const struct {
    const char* name;
    std::vector<std::string> hidden;
    std::optional<std::filesystem::path> watermark;
    std::string prefix;   // the export's text begins with this
    std::string printed;  // and the handler prints this branch failure
  } cases[] = {
      {"video element missing", {"videocrop"}, std::nullopt, "Failed to create videocrop",
       "[Export] video branch failed: Failed to create videocrop\n"},
      {"no H.264 encoder", {"nvh264enc", "x264enc"}, std::nullopt,
       "No H.264 encoder for export (tried nvh264enc, x264enc)",
       "[Export] video branch failed: No H.264 encoder for export (tried nvh264enc, x264enc)\n"},
      {"audio element missing", {"aacparse"}, std::nullopt, "Failed to create aacparse",
       "[Export] audio branch failed: Failed to create aacparse\n"},
      // The overlay fails as it starts, after the muxer has given the branch its video pad; its own error
      // fails the preroll, which says more than the branch's text.
      {"a watermark that does not load", {}, not_an_image,
       "Export preroll failed \xE2\x80\x94 error from Some(\"/GstPipeline:pipeline", "[Export] video branch failed: Failed to sync gdkpixbufoverlay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HiddenFactories hidden(c.hidden);
    ::testing::internal::CaptureStderr();
    Export result =
        export_clip_within(std::chrono::seconds(150), bands_720(), out.file(std::string(c.name) + ".mp4"), 0.5, 1.5,
                           0.5f, c.watermark);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.status) << "the export answered success";
    if (result.status) continue;
    EXPECT_EQ(result.status.error().rfind(c.prefix, 0), 0u) << result.status.error();
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_TRUE(result.progress.empty() || result.progress.back() < 1.0f) << "a failed export never reports 1";
  }
  // With every factory back, the same export works.
  Export again = export_clip_within(std::chrono::seconds(120), bands_720(), out.file("again.mp4"), 0.5, 1.5, 0.5f);
  ASSERT_TRUE(again.status) << again.status.error();
  expect_vertical_h264(out.file("again.mp4"));
}

}  // namespace
}  // namespace kelvane
