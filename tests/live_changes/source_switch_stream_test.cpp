// switch_source on real live streams: between windows, from a window to a monitor, between monitors, and the
// refusals and failures, with the pictures watched at the receiver.
#include <gtest/gtest.h>

#include <thread>

#include "answer_printer.hpp"
#include "live_changes_fixture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Answer;
using testing::call_command;
using testing::DecodedPicture;
using testing::Rgb;
using testing::x_pixel;

using Clock = std::chrono::steady_clock;

constexpr Rgb red{220, 30, 30}, blue{40, 60, 220}, green{30, 190, 60}, yellow{235, 215, 40};

std::string switch_line(const std::string& window, const std::string& monitor, const std::string& result) {
  return "[GStreamer] switch_source(window_handle=" + window + ", monitor_index=" + monitor + ") -> " + result + "\n";
}

std::string some(std::uint64_t value) { return "Some(" + std::to_string(value) + ")"; }

// `span` of a 30 frames a second stream, as the frames come: longer when they come slower than that.
std::chrono::milliseconds frames_of(std::chrono::milliseconds span, std::chrono::milliseconds pace) {
  constexpr auto stream_frame = std::chrono::milliseconds(1000 / 30);
  return pace > stream_frame ? span * pace.count() / stream_frame.count() : span;
}

class SourceSwitch : public testing::LiveChangesTest {
 protected:
  // Starts a stream on `args` and waits until its pictures show `colour`.
  void start_showing(json args, Rgb colour) {
    start(args);
    ASSERT_TRUE(wait_for_picture([&](const DecodedPicture& p) { return testing::near_colour(p, colour); },
                                 Clock::now() - 1h, 20s))
        << "stream never showed the first target; last picture "
        << (receiver_->view().pictures.empty() ? "none" : testing::describe(receiver_->view().pictures.back()));
  }

  // Switches and checks that the pictures turn to `colour` within a second's frames of the answer, and that the
  // video stopped for no longer than the switch took and half a second's frames. The frames are counted at the
  // pace they came before the switch: a machine that passes fewer a second gives each step longer.
  void switch_and_expect(const json& args, Rgb colour) {
    const Clock::time_point called = Clock::now();
    const auto pace = testing::picture_pace(receiver_->view(), called - 2s, called);
    Answer answer = call_command("switch_source", args);
    const Clock::time_point answered = Clock::now();
    EXPECT_EQ(answer, (Answer{true, nullptr})) << args.dump();
    const bool turned = wait_for_picture([&](const DecodedPicture& p) { return testing::near_colour(p, colour); },
                                         called, 10s);
    std::this_thread::sleep_for(1s);
    const testing::ReceiverView view = receiver_->view();
    ASSERT_TRUE(turned) << "no picture of the new target; last "
                        << (view.pictures.empty() ? "none" : testing::describe(view.pictures.back()));
    const Clock::time_point shown = testing::first_picture_of(view, colour, called)->arrival;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answered - called);
    const auto to_new = std::chrono::duration_cast<std::chrono::milliseconds>(shown - answered);
    const auto gap = testing::longest_picture_gap(view, called, Clock::now());
    std::printf("switch %s: answered in %lld ms, new target %lld ms later, longest gap %lld ms\n", args.dump().c_str(),
                static_cast<long long>(took.count()), static_cast<long long>(to_new.count()),
                static_cast<long long>(gap.count()));
    EXPECT_LT(to_new, frames_of(1s, pace)) << "frames came every " << pace.count() << " ms";
    EXPECT_LT(gap, took + frames_of(500ms, pace)) << "frames came every " << pace.count() << " ms";
    // And it stays on the new target.
    const DecodedPicture& last = view.pictures.back();
    EXPECT_TRUE(testing::near_colour(last, colour)) << testing::describe(last);
  }
};

TEST_F(SourceSwitch, FromOneWindowToAnother) {
  const std::uint32_t first = screen_->create_window(40, 40, 640, 360, x_pixel(red));
  const std::uint32_t second = screen_->create_window(720, 300, 480, 360, x_pixel(blue));
  json args = testing::start_arguments(*receiver_, testing::preset_720p30);
  args["windowHandle"] = first;
  start_showing(args, red);

  switch_and_expect(json{{"windowHandle", second}}, blue);
  EXPECT_EQ(testing::property_text(live_element("d3d11screencapturesrc").get(), "window-handle"), std::to_string(second));
  EXPECT_NE(output_->out().find(switch_line(some(second), "None", "Ok(())")), std::string::npos) << output_->out();
  // The picture keeps the stream's size whatever the window's.
  EXPECT_EQ(receiver_->view().decoded_width, 1280);
  EXPECT_EQ(receiver_->view().decoded_height, 720);

  switch_and_expect(json{{"windowHandle", first}, {"monitorIndex", nullptr}}, red);
  EXPECT_EQ(output_->err().find("[GStreamer ERROR]"), std::string::npos) << output_->err();
}

TEST_F(SourceSwitch, LateInAStreamAsQuickAsEarlyOn) {
  // What a branch does with the source's fresh start must not grow with the time the stream has run.
  const std::uint32_t first = screen_->create_window(40, 40, 560, 400, x_pixel(red));
  const std::uint32_t second = screen_->create_window(660, 260, 560, 400, x_pixel(blue));
  json args = testing::start_arguments(*receiver_, testing::preset_720p30);
  args["windowHandle"] = first;
  start_showing(args, red);
  std::this_thread::sleep_for(10s);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    switch_and_expect(json{{"windowHandle", round % 2 == 0 ? second : first}}, round % 2 == 0 ? blue : red);
  }
}

class SourceSwitchTwoMonitors : public SourceSwitch {
 protected:
  SourceSwitchTwoMonitors() {
    screen_width_ = 2560;
    screen_height_ = 720;
  }
  void SetUp() override {
    SourceSwitch::SetUp();
    display_->add_monitor("left", 0, 0, 1280, 720);
    display_->add_monitor("right", 1280, 0, 1280, 720);
    screen_->create_window(0, 0, 1280, 720, x_pixel(red));
    screen_->create_window(1280, 0, 1280, 720, x_pixel(blue));
    // Monitors as the page names them: by their place in list_monitors' answer.
    left_ = monitor_list_position(0, 0, 1280, 720);
    right_ = monitor_list_position(1280, 0, 1280, 720);
    ASSERT_GE(left_, 0);
    ASSERT_GE(right_, 0);
  }
  int left_ = -1;
  int right_ = -1;
};

TEST_F(SourceSwitchTwoMonitors, FromAWindowToAMonitor) {
  const std::uint32_t window = screen_->create_window(1300, 20, 320, 240, x_pixel(green));
  json args = testing::start_arguments(*receiver_, testing::preset_720p30);
  args["windowHandle"] = window;
  start_showing(args, green);

  switch_and_expect(json{{"monitorIndex", right_}}, blue);
  EXPECT_NE(output_->out().find(switch_line("None", some(right_), "Ok(())")), std::string::npos) << output_->out();

  // Handle 0 asks for a monitor too; without an index, the first one.
  ASSERT_EQ(left_, 0);
  switch_and_expect(json{{"windowHandle", 0}}, red);
  EXPECT_NE(output_->out().find(switch_line("Some(0)", "None", "Ok(())")), std::string::npos) << output_->out();
}

TEST_F(SourceSwitchTwoMonitors, BetweenMonitorsWhenOnlyMonitorsCanBeCaptured) {
  without_factories({"d3d11screencapturesrc", "d3d12screencapturesrc"});
  const std::uint32_t window = screen_->create_window(1400, 100, 320, 240, x_pixel(yellow));
  json args = testing::start_arguments(*receiver_, testing::preset_720p30);
  args["monitorIndex"] = left_;
  start_showing(args, red);
  ASSERT_TRUE(live_element("dx9screencapsrc"));

  // A window cannot be captured by this source: refused, nothing logged, the picture unchanged.
  EXPECT_EQ(call_command("switch_source", json{{"windowHandle", window}}),
            (Answer{false,
                    "Window capture isn't supported by the active source (dx9screencapsrc); only full-monitor capture "
                    "is available"}));
  EXPECT_EQ(output_->out().find("switch_source("), std::string::npos);
  const Clock::time_point refused = Clock::now();
  ASSERT_TRUE(receiver_->wait_until(
      [&](const testing::ReceiverView& v) { return !v.pictures.empty() && v.pictures.back().arrival > refused + 1s; },
      10s));
  EXPECT_TRUE(testing::near_colour(receiver_->view().pictures.back(), red));

  switch_and_expect(json{{"monitorIndex", right_}}, blue);
  EXPECT_NE(output_->out().find(switch_line("None", some(right_), "Ok(())")), std::string::npos) << output_->out();
}

TEST_F(SourceSwitch, ToAWindowThatIsGoneFailsAndALaterSwitchBringsTheVideoBack) {
  const std::uint32_t shown = screen_->create_window(40, 40, 640, 360, x_pixel(red));
  const std::uint32_t gone = screen_->create_window(700, 40, 200, 200, x_pixel(blue));
  screen_->destroy(gone);
  json args = testing::start_arguments(*receiver_, testing::small_quality);
  args["windowHandle"] = shown;
  start_showing(args, red);
  // The pace the pictures come at while there are pictures, to count the way back in frames.
  ASSERT_TRUE(receiver_->wait_until([](const testing::ReceiverView& v) { return v.pictures.size() >= 30; }, 20s));
  const auto pace = testing::picture_pace(receiver_->view(), Clock::time_point{}, Clock::now());

  Answer failed = call_command("switch_source", json{{"windowHandle", gone}});
  ASSERT_FALSE(failed.ok);
  const std::string text = failed.value.get<std::string>();
  EXPECT_EQ(text.rfind("Failed to bring source back to PLAYING: ", 0), 0u) << text;
  EXPECT_NE(text.find("Failed to sync state with parent"), std::string::npos) << text;
  // The log line carries the same text in its quoted form.
  std::string quoted;
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  EXPECT_NE(output_->out().find(switch_line(some(gone), "None", "Err(\"" + quoted + "\")")), std::string::npos)
      << output_->out();

  // No video now, but the rest of the stream goes on: a second of sound comes, and next to no pictures with it.
  std::this_thread::sleep_for(1s);
  receiver_->clear();
  EXPECT_TRUE(receiver_->wait_until([](const testing::ReceiverView& v) { return v.audio_packets.size() > 50; }, 20s))
      << receiver_->view().audio_packets.size() << " sound packets";
  EXPECT_LT(receiver_->view().decoded_video_frames, 3);

  // The source is idle, so this switch waits out the block and then brings the video back.
  const std::uint32_t back = screen_->create_window(700, 300, 320, 240, x_pixel(green));
  const Clock::time_point called = Clock::now();
  EXPECT_EQ(call_command("switch_source", json{{"windowHandle", back}}), (Answer{true, nullptr}));
  const Clock::time_point answered = Clock::now();
  ASSERT_TRUE(wait_for_picture([&](const DecodedPicture& p) { return testing::near_colour(p, green); }, called, 10s));
  // Seconds without video leave nothing for any branch to catch up on: the picture is back at once.
  const auto back_at = testing::first_picture_of(receiver_->view(), green, called)->arrival;
  EXPECT_LT(back_at - answered, frames_of(1s, pace)) << "frames came every " << pace.count() << " ms";
}

TEST_F(SourceSwitch, WithoutAStreamIsRefused) {
  for (const json& args : {json::object(), json{{"windowHandle", 1234}}, json{{"monitorIndex", 1}}})
    EXPECT_EQ(call_command("switch_source", args), (Answer{false, "No active pipeline"})) << args.dump();
  EXPECT_EQ(output_->out().find("switch_source("), std::string::npos);
}

}  // namespace
}  // namespace kelvane
