// export_clip as the page calls it: through the dispatcher with a recorded shell, and through kelvane-invoke
// with the program's own plugin folder and the watermark beside the executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "export_media.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

using testing::TempDir;

// Runs the export_clip command end to end and judges it by its answer, its progress events and the
// pixels of the finished clip. One route goes through call_command with a recording app handle,
// the other through a child process that takes JSON lines on standard input and writes events and
// answers to file descriptor 3. Events from both routes pass through progress_of and then
// expect_progress_sequence. The successful exports cut the same banded source, which the fixture
// makes once, before the first test needs it.
constexpr int clip_width = 1080;
constexpr int clip_height = 1920;

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// The mean colour of a rectangle of an RGB frame of the clip.
Rgb mean_colour(const std::vector<std::uint8_t>& frame, int x0, int y0, int x1, int y1) {
  Rgb sum;
  // Nothing guards against an empty rectangle: count would stay zero and the means would be NaN.
  double count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // Rows are packed without padding, three bytes to a pixel: pixel (40, 40) starts at byte (40
      // * 1080 + 40) * 3 = 129720.
      const std::size_t at = (static_cast<std::size_t>(y) * clip_width + static_cast<std::size_t>(x)) * 3;
      sum.r += frame[at];
      sum.g += frame[at + 1];
      sum.b += frame[at + 2];
      ++count;
    }
  return {sum.r / count, sum.g / count, sum.b / count};
}

// The share of a rectangle's pixels whose level differs by more than 40 from the pixel three rows below. The
// banded source is made of upright stripes, the same down every column, so only drawn strokes give any.
double crossing_edge_share(const std::vector<std::uint8_t>& frame, int x0, int y0, int x1, int y1) {
  const auto level = [&](int x, int y) {
    const std::size_t at = (static_cast<std::size_t>(y) * clip_width + static_cast<std::size_t>(x)) * 3;
    return (frame[at] + frame[at + 1] + frame[at + 2]) / 3.0;
  };
  double edges = 0, count = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      // This reads three rows past y, so y1 may be at most clip_height - 3.
      if (std::abs(level(x, y) - level(x, y + 3)) > 40) ++edges;
      ++count;
    }
  return edges / count;
}

// The watermark image (360 x 96: the emblem and the address in white over a dark halo) sits 24 pixels in from
// the bottom-right corner; the banded source is grey everywhere.
bool shows_watermark(const std::string& clip) {
  const std::vector<std::uint8_t> frame = testing::decode_frame(clip, 0.3, "rgb24");
  EXPECT_EQ(frame.size(), static_cast<std::size_t>(clip_width * clip_height * 3));
  // EXPECT_EQ records a mismatch but carries on, so this return is what keeps the indexing below
  // inside a short or empty frame.
  if (frame.size() != static_cast<std::size_t>(clip_width * clip_height * 3)) return false;
  const Rgb elsewhere = mean_colour(frame, 40, 40, 280, 120);
  EXPECT_LT(std::abs(elsewhere.r - elsewhere.g), 12.0) << "the source is grey";
  // The top-left corner serves as the control: strokes found there would come from the source or
  // the encoder and make the corner measurement meaningless.
  EXPECT_LT(crossing_edge_share(frame, 40, 40, 380, 136), 0.005) << "the source has no strokes of its own";
  // The image covers x 696 to 1056 and y 1800 to 1896. The rectangle measured is x 716 to 1046 and
  // y 1810 to 1886, so even the look three rows down stays within the image. Of its 330 * 76 =
  // 25080 pixels, more than 752 must sit on an edge.
  return crossing_edge_share(frame, clip_width - 24 - 340, clip_height - 24 - 86, clip_width - 34,
                             clip_height - 34) > 0.03;
}

// Checks the name and shape of each event while collecting its percent, so an event of another
// kind or for another clip fails the calling test.
std::vector<double> progress_of(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& events,
                                const std::string& clip_id) {
  std::vector<double> values;
  for (const auto& [event, payload] : events) {
    EXPECT_EQ(event, "clip-export-progress");
    std::vector<std::string> keys;
    for (const auto& item : payload.items()) keys.push_back(item.key());
    // The payload is ordered_json, which keeps keys as they were inserted, so this comparison also
    // fixes their order. Plain nlohmann::json would sort them and hide a change.
    EXPECT_EQ(keys, (std::vector<std::string>{"clipId", "percent"}));
    EXPECT_EQ(payload["clipId"], clip_id);
    values.push_back(payload["percent"].get<double>());
  }
  return values;
}

void expect_progress_sequence(const std::vector<double>& values) {
  // ASSERT leaves only this function, and it must come first because front() and back() are
  // undefined on an empty vector.
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.front(), 0.0);
  EXPECT_EQ(values.back(), 1.0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The page receives the 32-bit float's exact value.
    EXPECT_EQ(static_cast<double>(static_cast<float>(values[i])), values[i]);
    // Equal neighbours are allowed, so a repeated value passes and only a step backwards fails.
    if (i > 0) {
      EXPECT_GE(values[i], values[i - 1]);
    }
  }
}

// The range 0.25 to 1.25 lies inside the two-second source and gives a one-second clip, which the
// duration check and the frame taken at 0.3 seconds rely on.
nlohmann::json export_args(const std::string& clip_id, const std::string& input, const std::string& output,
                           bool watermark) {
  return {{"clipId", clip_id}, {"input", input},  {"output", output},        {"startSecs", 0.25},
          {"endSecs", 1.25},   {"cropOffset", 0.5}, {"watermark", watermark}};
}

// The source is encoded once for the suite and held through a static pointer, while out belongs to
// the fixture object, which GoogleTest creates anew for each test.
class ExportCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // This has to come before source(), which dereferences media.
    media = new TempDir("kelvane-export-command");
    testing::make_source(source(), {.width = 1920, .height = 1080, .seconds = 2.0, .picture = "bands"});
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }
  static std::string source() { return media->file("bands.mp4"); }
  static TempDir* media;
  TempDir out{"kelvane-export-command-out"};
};
TempDir* ExportCommand::media = nullptr;

TEST_F(ExportCommand, ExportsWithTheWatermarkFromTheResourceFolderAndReportsProgress) {
  TempDir resources("kelvane-resources");
  std::filesystem::copy_file(KELVANE_TEST_WATERMARK, resources.file("watermark.png"));
  auto app = std::make_shared<testing::RecordingAppHandle>(resources.path());
  const std::string output = out.file("clips/marked.mp4");
  auto answer = testing::call_command("export_clip", export_args("marked", source(), output, true), app,
                                      std::chrono::seconds(240));
  EXPECT_EQ(answer, (testing::Answer{true, nullptr}));
  expect_progress_sequence(progress_of(app->events(), "marked"));
  const nlohmann::json probed = testing::probe(output);
  EXPECT_EQ((*testing::stream_of(probed, "video"))["width"], clip_width);
  // The tolerance is a thirtieth of a second, the length of one frame at 30 frames per second.
  EXPECT_NEAR(testing::number(probed["format"]["duration"]), 1.0, 1.0 / 30);
  EXPECT_TRUE(shows_watermark(output));
}

TEST_F(ExportCommand, WithoutAWatermarkFileExportsPlainClipsSilently) {
  TempDir resources("kelvane-resources-empty");
  struct Case {
    const char* name;
    std::shared_ptr<testing::RecordingAppHandle> app;
    bool watermark;
  };
  const Case cases[] = {
      {"asked for, but missing from the resource folder",
       std::make_shared<testing::RecordingAppHandle>(resources.path()), true},
      {"asked for, but the shell has no resource folder", std::make_shared<testing::RecordingAppHandle>(), true},
      {"not asked for", std::make_shared<testing::RecordingAppHandle>(resources.path()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so no case can pass on a clip left by an earlier one.
    const std::string output = out.file(std::string(c.name) + ".mp4");
    ::testing::internal::CaptureStderr();
    auto answer = testing::call_command("export_clip", export_args("plain", source(), output, c.watermark), c.app,
                                        std::chrono::seconds(240));
    // This ends the capture, so it directly follows the call; whatever is written to stderr later
    // is not part of errors.
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, (testing::Answer{true, nullptr}));
    EXPECT_EQ(errors.find("watermark"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[Export]"), std::string::npos) << errors;
    EXPECT_FALSE(shows_watermark(output));
  }
}

TEST_F(ExportCommand, FailureReachesThePageAsItsTextWithoutProgress) {
  auto app = std::make_shared<testing::RecordingAppHandle>();
  auto answer = testing::call_command(
      "export_clip", export_args("gone", out.file("missing.mp4"), out.file("never.mp4"), false), app);
  // Stops the test here on success, since reading a null value as a string below would throw.
  ASSERT_FALSE(answer.ok);
  // rfind with position 0 can match only at the start, so this is a prefix test and whatever
  // follows "from " is left open. The escaped bytes are the UTF-8 form of a dash.
  EXPECT_EQ(answer.value.get<std::string>().rfind("Failed to pause export pipeline \xE2\x80\x94 error from ", 0), 0u)
      << answer.value;
  EXPECT_TRUE(app->events().empty());
}

// The program's own plugin folder (system paths emptied) must hold all the export and the list need.
TEST_F(ExportCommand, ThroughTheInvokeDriverWithTheProgramsPluginFolder) {
  // GStreamer keeps its plugin registry under XDG_CACHE_HOME, so a new folder makes the child scan
  // for plugins instead of reusing the user's registry.
  TempDir cache("kelvane-invoke-cache");
  const std::string calls = out.file("calls.jsonl");
  const std::string lines = out.file("lines.jsonl");
  const std::string output = out.file("invoke/clip.mp4");
  {
    // The enclosing block closes the stream, which flushes both calls to disk before the child
    // opens the file.
    std::ofstream file(calls);
    nlohmann::json call = {{"id", 1}, {"cmd", "export_clip"}, {"args", export_args("inv", source(), output, true)}};
    file << call.dump() << "\n";
    nlohmann::json list = {{"id", 2}, {"cmd", "list_recordings"}, {"args", {{"dir", media->path()}}}};
    file << list.dump() << "\n";
  }
  int status = -1;
  // After the -c script, sh takes the program as $0, the output file as $1 and the calls as $2.
  // Diagnostics from stdout and stderr are merged, leaving descriptor 3 for JSON lines alone. With
  // exec the status is that of timeout, which is 124 when the limit runs out.
  const std::string diagnostics = testing::run_and_capture(
      {"sh", "-c", std::string("exec timeout 240 \"$0\" 3>\"$1\" <\"$2\" 2>&1"), KELVANE_TEST_INVOKE, lines, calls},
      &status, {{"XDG_CACHE_HOME", cache.path()}});
  ASSERT_EQ(status, 0) << diagnostics;
  EXPECT_NE(diagnostics.find("[setup] GST_PLUGIN_PATH = "), std::string::npos) << diagnostics;

  std::ifstream file(lines);
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::map<int, nlohmann::ordered_json> answers;
  for (std::string line; std::getline(file, line);) {
    // Parsing without exceptions turns a malformed line into a discarded value, so the test can
    // show the line itself.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    // Answers are keyed by id, so the two calls may finish in either order.
    if (parsed.contains("event")) events.emplace_back(parsed["event"].get<std::string>(), parsed["payload"]);
    else answers[parsed["id"].get<int>()] = parsed;
  }
  // Checked first because operator[] on the map would quietly insert a null answer for a missing
  // id.
  ASSERT_EQ(answers.count(1), 1u);
  EXPECT_EQ(answers[1].dump(), R"({"id":1,"ok":null})");
  expect_progress_sequence(progress_of(events, "inv"));
  EXPECT_TRUE(shows_watermark(output));

  ASSERT_EQ(answers.count(2), 1u);
  ASSERT_TRUE(answers[2]["ok"].is_array()) << answers[2].dump();
  // make_source also leaves its band picture next to bands.mp4, so a single entry shows that the
  // list passes over files that are not recordings.
  ASSERT_EQ(answers[2]["ok"].size(), 1u);
  EXPECT_EQ(answers[2]["ok"][0]["path"], source());
  EXPECT_NEAR(answers[2]["ok"][0]["durationSecs"].get<double>(), 2.0, 0.1);
}

}  // namespace
}  // namespace kelvane
