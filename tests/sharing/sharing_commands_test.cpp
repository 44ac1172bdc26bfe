// autopost_submit, discord_set_streaming and discord_clear called the way the page calls them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "build_settings.hpp"
#include "sharing/fake_discord.hpp"
#include "support/call_harness.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::call_command;

// Sends command names with JSON or raw bytes through call_command and compares the whole answer, a
// success flag with a value or an error text. The first two tests expect failures, from the
// arguments and then from reading the clip. The last one puts a fake Discord on a socket in a
// temporary directory and follows one presence from no connection through a set, a clear and the
// loss of the peer. Its steps depend on their order, because the frames are counted from the start
// of the test.
struct Rejection {
  const char* name;
  const char* command;
  // An array has no keys, so it fails as an object without the key would. Raw bytes fail on the
  // same argument but with a wording of their own.
  std::variant<json, RawPayload> args;
  std::string text;
};

// Optional arguments may be left out, as valid does, but one that is present with the wrong type
// is still rejected. For services the check reaches the elements: a null after "youtube" is enough
// to fail.
TEST(SharingCommands, MissingOrMistypedArgumentsAreRejected) {
  // Holds just the required arguments, so a row that changes one key has one fault. The path is
  // not meant to exist: a row let through by mistake would end in a read failure, whose text
  // differs from the expected one.
  const json valid = json::parse(R"({"token": "t", "filePath": "/nowhere/c.mp4", "title": "a"})");
  // Works on a copy, so valid stays whole for later rows. The key may be new: description is not
  // in valid, and the assignment inserts it.
  auto with = [&](const char* key, json value) {
    json args = valid;
    args[key] = std::move(value);
    return args;
  };
  auto without = [&](const char* key) {
    json args = valid;
    args.erase(key);
    return args;
  };
  const std::string autopost = "for command `autopost_submit`: ";
  const Rejection cases[] = {
      {"no token", "autopost_submit", without("token"),
       "invalid args `token` " + autopost + "command autopost_submit missing required key token"},
      {"token as a number", "autopost_submit", with("token", 7),
       "invalid args `token` " + autopost + "invalid type: integer `7`, expected a string"},
      {"no file path", "autopost_submit", without("filePath"),
       "invalid args `filePath` " + autopost + "command autopost_submit missing required key filePath"},
      {"title null", "autopost_submit", with("title", nullptr),
       "invalid args `title` " + autopost + "invalid type: null, expected a string"},
      {"description as a number", "autopost_submit", with("description", 1.5),
       "invalid args `description` " + autopost + "invalid type: floating point `1.5`, expected a string"},
      {"tags as a text", "autopost_submit", with("tags", "a,b"),
       "invalid args `tags` " + autopost + "invalid type: string \"a,b\", expected a sequence"},
      {"privacy as a flag", "autopost_submit", with("privacy", true),
       "invalid args `privacy` " + autopost + "invalid type: boolean `true`, expected a string"},
      {"services with a null", "autopost_submit", with("services", json::array({"youtube", nullptr})),
       "invalid args `services` " + autopost + "invalid type: null, expected a string"},
      {"publish time as a number", "autopost_submit", with("publishAt", 1717264800),
       "invalid args `publishAt` " + autopost + "invalid type: integer `1717264800`, expected a string"},
      {"not an object", "autopost_submit", json::array({"t"}),
       "invalid args `token` " + autopost + "command autopost_submit missing required key token"},
      {"bytes payload", "autopost_submit", RawPayload{1, 2, 3},
       "invalid args `token` " + autopost +
           "command autopost_submit expected a value for key token but the IPC call used a bytes payload"},
      {"no producer id", "discord_set_streaming", json::object(),
       "invalid args `producerId` for command `discord_set_streaming`: command discord_set_streaming missing "
       "required key producerId"},
      {"producer id as a number", "discord_set_streaming", json{{"producerId", 5}},
       "invalid args `producerId` for command `discord_set_streaming`: invalid type: integer `5`, expected a "
       "string"},
      {"producer id in bytes", "discord_set_streaming", RawPayload{},
       "invalid args `producerId` for command `discord_set_streaming`: command discord_set_streaming expected a "
       "value for key producerId but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_command(c.command, c.args), (Answer{false, c.text})) << c.name;
  }
  // The first bad argument in the command's order is the one reported.
  json two_bad = without("token");
  // A title of 1 is wrong as well, and title sorts before token among JSON keys, so a check that
  // walked the object's keys would name title first.
  two_bad["title"] = 1;
  EXPECT_EQ(call_command("autopost_submit", two_bad),
            (Answer{false, "invalid args `token` " + autopost + "command autopost_submit missing required key token"}));
}

TEST(SharingCommands, AutopostAnswersTheReadFailureWithThePathAsSent) {
  testing::TempDir dir("kelvane-autopost-command");
  // The directory exists and the file does not, which gives error 2. The doubled slash and the
  // space have to come back untouched, so a path tidied up before the message is written would
  // fail here.
  const std::string path = dir.path() + "//missing clip.mp4";
  // Null counts as absent for the five optional arguments, whereas a null title is rejected. A key
  // the command does not know is ignored, so the call gets as far as reading the file.
  json args = {{"token", "t"},       {"filePath", path}, {"title", "a"},     {"description", nullptr},
               {"tags", nullptr},    {"privacy", nullptr}, {"services", nullptr}, {"publishAt", nullptr},
               {"pageOwnKey", "ignored"}};
  EXPECT_EQ(call_command("autopost_submit", args),
            (Answer{false, "Failed to read clip " + path + ": No such file or directory (os error 2)"}));
}

// The only test of this program that uses the process-wide presence, so it starts as the process does.
TEST(SharingCommands, PresenceThroughTheCommands) {
  testing::TempDir runtime("kelvane-discord-command");
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // The name and place where the presence looks for Discord. The variable is set before the first
  // command, so that the fake is found and not a Discord running on the machine.
  const std::filesystem::path socket = std::filesystem::path(runtime.path()) / "discord-ipc-0";
  testing::FakeDiscord discord(socket);

  // A clear before any set connects to nothing, with any arguments or none.
  for (const auto& args : {std::variant<json, RawPayload>(json::object()), std::variant<json, RawPayload>(json(42)),
                           std::variant<json, RawPayload>(RawPayload{9})}) {
    // A clear takes whatever payload it is given, even a bare number or a byte, while a set
    // insists on producerId.
    EXPECT_EQ(call_command("discord_clear", args), (Answer{true, nullptr}));
  }
  EXPECT_EQ(discord.connections(), 0);

  EXPECT_EQ(call_command("discord_set_streaming", json{{"producerId", "p1"}, {"extra", 1}}), (Answer{true, nullptr}));
  // The first set produces two frames, a handshake with opcode 0 and then the activity, because it
  // also has to open the connection.
  ASSERT_TRUE(discord.wait_for_frames(2));

  // A rejected set leaves the presence as it was: nothing more is sent.
  EXPECT_FALSE(call_command("discord_set_streaming", json::object()).ok);
  EXPECT_EQ(call_command("discord_clear", json::object()), (Answer{true, nullptr}));
  ASSERT_TRUE(discord.wait_for_frames(3));
  auto frames = discord.frames();
  // Exactly three frames: two from the set and one from the clear. A frame from the rejected set
  // would make four, and the indexes below rely on this count.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, 0u);
  // Taken as a copy, so it stays valid once the parsed frame is gone.
  auto activity = frames[1].json()["args"]["activity"];
  EXPECT_EQ(activity["buttons"][0]["url"], std::string("https://") + settings::service_host + "?streamId=p1");
  // The clear leaves the activity key out altogether; a null stored under it would fail this
  // check.
  EXPECT_FALSE(frames[2].json()["args"].contains("activity")) << frames[2].payload;

  // Discord gone: both commands still answer null, with their lines on standard output.
  discord.quit();
  ::testing::internal::CaptureStdout();
  // The loss shows in two ways over these two calls, as a failed set on the old connection and as
  // a failed attempt to connect. The page sees neither, since both answers are null.
  EXPECT_EQ(call_command("discord_set_streaming", json{{"producerId", "p2"}}), (Answer{true, nullptr}));
  EXPECT_EQ(call_command("discord_set_streaming", json{{"producerId", "p3"}}), (Answer{true, nullptr}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  // Just the fixed start of the line is compared, leaving the reason after the colon open.
  EXPECT_NE(printed.find("[discord] set_activity failed: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("[discord] connect failed (is Discord running?): "), std::string::npos) << printed;
}

}  // namespace
}  // namespace kelvane
