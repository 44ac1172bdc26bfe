// The program's end while it records: killed with SIGKILL, kelvane-invoke leaves a file that an independent
// reader plays up to its last whole fragment; ended the ordinary way (its input ends, SIGTERM, SIGINT), it stops
// the stream first, which finishes the file, and takes the Discord presence away.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "export_media.hpp"
#include "recording_files.hpp"
#include "recording_fixture.hpp"
#include "sharing/fake_discord.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file holds `needle`; false when the time ran out.
bool wait_for_text(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_all(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class RecordingCrash : public testing::RecordingTest {};

TEST_F(RecordingCrash, AKilledProgramLeavesAFileReadableToItsLastFragment) {
  testing::TempDir run("kelvane-recording-crash");
  const std::string commands = run.file("commands");
  const std::string answers = run.file("answers");
  ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
  std::map<std::string, std::string> env = sound_->client_environment();
  env["DISPLAY"] = display_->display();
  env["XDG_CACHE_HOME"] = run.file("cache");
  // exec: the child's process id is the program's own, so the kill reaches the program and nothing else.
  testing::ChildProcess program({"/bin/sh", "-c", "exec " KELVANE_INVOKE_PATH " --fd 3 <" + commands + " 3>" + answers},
                                env, run.file("program.log"));
  // Opening the write end waits for the program to open the read end; a bounded wait through O_NONBLOCK tries.
  int writer = -1;
  for (int attempt = 0; attempt < 200 && writer < 0; ++attempt) {
    writer = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(writer, 0) << "the program did not open its command pipe";
  auto send = [writer](const nlohmann::json& call) {
    const std::string line = call.dump() + "\n";
    ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };

  send({{"id", 1}, {"cmd", "start_stream"}, {"args", stream_arguments()}});
  ASSERT_TRUE(wait_for_text(answers, R"({"id":1,"ok":)", 60s)) << read_all(answers) << read_all(run.file("program.log"));
  std::this_thread::sleep_for(1s);
  const std::string path = file("killed.mp4");
  send({{"id", 2}, {"cmd", "start_recording"}, {"args", {{"path", path}, {"watermark", true}}}});
  ASSERT_TRUE(wait_for_text(answers, R"({"id":2,"ok":null})", 60s)) << read_all(answers);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(4500ms);
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  program.wait(10000);
  ::close(writer);

  // The watermark beside the executable was found by the program's own lookup.
  EXPECT_NE(read_all(run.file("program.log")).find("(watermark=true, audio=true)"), std::string::npos);
  const nlohmann::json probed = testing::probe(path);
  ASSERT_TRUE(probed.contains("format")) << "ffprobe cannot read the killed recording";
  auto video = testing::stream_of(probed, "video");
  ASSERT_TRUE(video);
  EXPECT_EQ((*video)["codec_name"], "h264");
  EXPECT_EQ((*video)["width"], 1920);
  EXPECT_EQ((*video)["height"], 1080);
  auto sound = testing::stream_of(probed, "audio");
  ASSERT_TRUE(sound);
  EXPECT_EQ((*sound)["codec_name"], "aac");

  // Whole fragments up to the kill; at most the one being written (about a second) is lost.
  const std::vector<testing::Mp4Box> boxes = testing::top_level_boxes(path);
  ASSERT_GE(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[1].type, "moov");
  EXPECT_GE(testing::count_boxes(boxes, "moof"), 2);
  const double readable = testing::video_packet_span(path);
  EXPECT_GT(readable, recorded - 1.5) << "recorded " << recorded << " s";
  EXPECT_LT(readable, recorded + 0.5) << "recorded " << recorded << " s";
  // Every frame up to the kill decodes, the last ones too; at most a last packet that the kill cut short does not.
  const testing::DecodedFrames decoded = testing::decoded_video_frames(path, "gray");
  const std::vector<std::size_t>& frames = decoded.sizes;
  EXPECT_GE(static_cast<int>(frames.size()), testing::video_packet_count(path) - 1) << testing::describe(decoded);
  EXPECT_TRUE(std::all_of(frames.begin(), frames.end(), [](std::size_t size) { return size == 1920u * 1080u; }))
      << testing::describe(decoded);
}

TEST_F(RecordingCrash, EveryOrdinaryEndFinishesTheRecordingAndClearsThePresence) {
  const struct {
    const char* name;
    int signal;  // 0: the program's input ends
  } cases[] = {{"the input ends", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir run("kelvane-recording-end");
    const std::string commands = run.file("commands");
    const std::string answers = run.file("answers");
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    testing::FakeDiscord discord(run.file("discord-ipc-0"));
    std::map<std::string, std::string> env = sound_->client_environment();
    env["DISPLAY"] = display_->display();
    env["XDG_CACHE_HOME"] = run.file("cache");
    env["XDG_RUNTIME_DIR"] = run.path();
    testing::ChildProcess program(
        {"/bin/sh", "-c", "exec " KELVANE_INVOKE_PATH " --fd 3 <" + commands + " 3>" + answers}, env,
        run.file("program.log"));
    int writer = -1;
    for (int attempt = 0; attempt < 200 && writer < 0; ++attempt) {
      writer = ::open(commands.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer < 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(writer, 0) << "the program did not open its command pipe";
    auto send = [writer](const nlohmann::json& call) {
      const std::string line = call.dump() + "\n";
      ASSERT_EQ(::write(writer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };

    send({{"id", 1}, {"cmd", "start_stream"}, {"args", stream_arguments()}});
    ASSERT_TRUE(wait_for_text(answers, R"({"id":1,"ok":)", 60s)) << read_all(answers) << read_all(run.file("program.log"));
    send({{"id", 2}, {"cmd", "discord_set_streaming"}, {"args", {{"producerId", "prod-1"}}}});
    ASSERT_TRUE(wait_for_text(answers, R"({"id":2,"ok":null})", 30s)) << read_all(answers);
    std::this_thread::sleep_for(1s);
    const std::string path = file(std::string("ended-") + std::to_string(c.signal) + ".mp4");
    send({{"id", 3}, {"cmd", "start_recording"}, {"args", {{"path", path}, {"watermark", false}}}});
    ASSERT_TRUE(wait_for_text(answers, R"({"id":3,"ok":null})", 60s)) << read_all(answers);
    std::this_thread::sleep_for(2500ms);

    if (c.signal != 0) { ASSERT_EQ(::kill(program.pid(), c.signal), 0); }
    ::close(writer);
    const int status = program.wait(30000);
    ASSERT_NE(status, -1) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    const std::string log = read_all(run.file("program.log"));
    EXPECT_NE(log.find("[Recording] Stopped recording"), std::string::npos) << log;
    // Finished: the end-of-stream reached the muxer, which ends the file with its fragment index.
    const std::vector<testing::Mp4Box> boxes = testing::top_level_boxes(path);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().type, "mfra");
    for (const auto& box : boxes) EXPECT_TRUE(box.whole) << box.type;
    EXPECT_TRUE(testing::probe(path).contains("format"));

    // The presence was set, then taken away: the last frame is SET_ACTIVITY without an activity.
    const std::vector<testing::DiscordFrame> frames = discord.frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames[1].json()["args"].contains("activity"), true);
    const nlohmann::ordered_json last = frames.back().json();
    EXPECT_EQ(frames.back().opcode, 1u);
    EXPECT_EQ(last["cmd"], "SET_ACTIVITY");
    EXPECT_FALSE(last["args"].contains("activity")) << last.dump();
  }
}

}  // namespace
}  // namespace kelvane
