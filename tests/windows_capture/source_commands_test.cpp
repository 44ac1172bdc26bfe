// list_windows and list_monitors through the bridge, as the page calls them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/call_harness.hpp"
#include "support/display_server.hpp"
// Last: it declares X names.
#include "test_pictures.hpp"
#include "x_client.hpp"

namespace kelvane {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::call_command;

// The error 0xE001 as it is shown to the page: the system's text, then the code joined to
// 0x80070000, which gives 0x8007E001.
const char* const no_display_text = "EnumWindows failed: Cannot open display. (0x8007E001)";

// An ordered_json object keeps insertion order, so comparing this list checks the order of the
// keys as well as their names.
std::vector<std::string> keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> answer;
  for (const auto& [key, value] : object.items()) answer.push_back(key);
  return answer;
}

// Unsets DISPLAY for its life.
class NoDisplay {
 public:
  NoDisplay() {
    const char* value = std::getenv("DISPLAY");
    // Copied into a string, because the pointer from getenv may not outlive the unsetenv that
    // follows.
    if (value != nullptr) previous_ = value;
    ::unsetenv("DISPLAY");
  }
  // Restores the earlier value; where DISPLAY was not set before, it stays unset.
  ~NoDisplay() {
    if (previous_) ::setenv("DISPLAY", previous_->c_str(), 1);
  }

 private:
  std::optional<std::string> previous_;
};

TEST(SourceCommands, ListWindowsAnswersAnArrayOfWindowRecords) {
  testing::XvfbServer server;
  testing::XvfbServer::Use use(server);
  testing::XClient x;
  auto window = x.window(10, 10, 400, 300, testing::Rgb{40, 160, 220});
  x.utf8_title(window, "Bridge \"test\" ✓");
  x.sync();

  // No arguments, an unknown key and a bare number must all give the same answer, so the command
  // does not depend on its argument's shape.
  for (const json& args : {json::object(), json::parse(R"({"unknown": true})"), json(7)}) {
    Answer answer = call_command("list_windows", args);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_TRUE(answer.value.is_array()) << answer.value.dump();
    ASSERT_EQ(answer.value.size(), 1u) << answer.value.dump();
    const auto& record = answer.value[0];
    EXPECT_EQ(keys(record), (std::vector<std::string>{"id", "pid", "title", "process_name", "thumbnail"}));
    EXPECT_EQ(record["id"], window);
    // The test's window states no process, so the record carries pid 0 and an empty process name
    // and is still listed.
    EXPECT_EQ(record["pid"], 0);
    EXPECT_EQ(record["title"], "Bridge \"test\" ✓");
    EXPECT_EQ(record["process_name"], "");
    std::optional<testing::Picture> picture = testing::decode_thumbnail(record["thumbnail"].get<std::string>());
    ASSERT_TRUE(picture);
    // The thumbnail is 320 x 180, so this is its centre, far from any edge where colours could
    // blend.
    EXPECT_TRUE(testing::near(picture->at(160, 90), testing::Rgb{40, 160, 220}));
  }
}

TEST(SourceCommands, ListMonitorsAnswersAnArrayOfMonitorRecords) {
  testing::XvfbServer server(1280, 720);
  testing::XvfbServer::Use use(server);
  // The added monitor is both first in the system's order and leftmost, so names and places agree
  // here: Monitor 1 at x -1024, then the whole screen as Monitor 2 at x 0.
  server.add_monitor("left", -1024, 0, 1024, 768);
  Answer answer = call_command("list_monitors", json::object());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(), R"([{"name":"Monitor 1","x":-1024,"y":0,"width":1024,"height":768,"thumbnail":""},)"
                                 R"({"name":"Monitor 2","x":0,"y":0,"width":1280,"height":720,"thumbnail":""}])");
  EXPECT_EQ(keys(answer.value[0]), (std::vector<std::string>{"name", "x", "y", "width", "height", "thumbnail"}));
}

// The two commands differ without a display: windows give an error, monitors a successful empty
// array.
TEST(SourceCommands, WithoutDisplayWindowsAreRefusedAndMonitorsAreNone) {
  NoDisplay none;
  EXPECT_EQ(call_command("list_windows", json::object()), (Answer{false, no_display_text}));
  EXPECT_EQ(call_command("list_monitors", json::object()), (Answer{true, nlohmann::ordered_json::array()}));
}

TEST(SourceCommands, AServerThatWentAwayIsNoLongerAskedAndANewOneIs) {
  std::string display;
  {
    testing::XvfbServer server;
    testing::XvfbServer::Use use(server);
    // Kept outside the block, because the server object is gone by the time the name is used
    // again.
    display = server.display();
    Answer answer = call_command("list_windows", json::object());
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    EXPECT_EQ(answer.value, nlohmann::ordered_json::array());
  }
  // The display name still points where the server was.
  ::setenv("DISPLAY", display.c_str(), 1);
  // The earlier call succeeded on this same display name, so an answer built on that old
  // connection would show up here.
  EXPECT_EQ(call_command("list_windows", json::object()), (Answer{false, no_display_text}));
  EXPECT_EQ(call_command("list_monitors", json::object()), (Answer{true, nlohmann::ordered_json::array()}));
  ::unsetenv("DISPLAY");

  // A later server, which may well reuse the number, is found afresh.
  testing::XvfbServer later(800, 600);
  // Declared after the server, so it is destroyed before it.
  testing::XvfbServer::Use use(later);
  Answer monitors = call_command("list_monitors", json::object());
  ASSERT_TRUE(monitors.ok);
  ASSERT_EQ(monitors.value.size(), 1u);
  EXPECT_EQ(monitors.value[0]["width"], 800);
}

}  // namespace
}  // namespace kelvane
