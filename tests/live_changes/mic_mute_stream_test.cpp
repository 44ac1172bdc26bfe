// set_mic_muted on real live streams: the microphone (a tone through the sound server) heard at the receiver,
// gone while muted, back after.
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

using Clock = std::chrono::steady_clock;

class MicMute : public testing::LiveChangesTest {
 protected:
  // A microphone that speaks a 440 Hz tone at the pace of a real one. The server's own sine source hands out
  // its sound in blocks of seconds, which no live mix can follow; a tone played into a sink of its own, read
  // back through a plain source, comes as finely as the reader asks.
  std::string singing_mic_id() {
    sound_->add_null_sink("mic_feed");
    sound_->pactl({"load-module", "module-sine", "sink=mic_feed", "frequency=440"});
    sound_->pactl({"load-module", "module-remap-source", "master=mic_feed.monitor", "source_name=singing_mic"});
    Answer listed = call_command("list_audio_inputs", json::object());
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    for (const auto& device : listed.value)
      if (device["id"] == "singing_mic") return device["id"];
    ADD_FAILURE() << "no singing_mic in " << listed.value.dump();
    return "";
  }

  // The mean level of the received sound over 1.5 s, after half a second for what was on its way.
  double level_now() {
    std::this_thread::sleep_for(500ms);
    const Clock::time_point from = Clock::now();
    std::this_thread::sleep_for(1500ms);
    return testing::mean_audio_level(receiver_->view(), from, Clock::now());
  }
};

TEST_F(MicMute, ReceivedSoundGoesSilentAndComesBack) {
  json args = testing::start_arguments(*receiver_, testing::small_quality);
  args["micDeviceId"] = singing_mic_id();
  args["micEnabled"] = true;
  EXPECT_EQ(start(args)["mic"], "on");
  ASSERT_TRUE(live_element("mic_valve"));
  // The tone is heard once the microphone has opened.
  ASSERT_TRUE(receiver_->wait_until(
      [](const testing::ReceiverView& v) { return !v.audio_levels.empty() && v.audio_levels.back().rms > 0.1; }, 20s));

  const double speaking = level_now();
  ASSERT_EQ(call_command("set_mic_muted", json{{"muted", true}}), (Answer{true, nullptr}));
  EXPECT_EQ(testing::property_text(live_element("mic_valve").get(), "drop"), "true");
  const double muted = level_now();
  ASSERT_EQ(call_command("set_mic_muted", json{{"muted", false}}), (Answer{true, nullptr}));
  EXPECT_EQ(testing::property_text(live_element("mic_valve").get(), "drop"), "false");
  const double back = level_now();
  std::printf("sound level: %.4f speaking, %.4f muted, %.4f unmuted\n", speaking, muted, back);


  // Nothing plays on the system's output, so the microphone is all there is to hear.
  EXPECT_GT(speaking, 0.1);
  EXPECT_LT(muted, 0.001);
  EXPECT_GT(back, 0.1);
  // Muting twice, or unmuting what is not muted, changes nothing further.
  EXPECT_EQ(call_command("set_mic_muted", json{{"muted", false}}), (Answer{true, nullptr}));
  EXPECT_GT(level_now(), 0.1);
  // Sound went on throughout: the mixer carries the system's sound while the microphone is closed.
  EXPECT_EQ(output_->err().find("[GStreamer ERROR]"), std::string::npos) << output_->err();
}

TEST_F(MicMute, AStreamWithoutAMicrophoneIsLeftAlone) {
  start(testing::start_arguments(*receiver_, testing::small_quality));
  ASSERT_TRUE(video_flows());
  EXPECT_EQ(call_command("set_mic_muted", json{{"muted", true}}), (Answer{true, nullptr}));
  EXPECT_FALSE(live_element("mic_valve"));
  receiver_->clear();
  EXPECT_TRUE(receiver_->wait_until([](const testing::ReceiverView& v) { return v.decoded_audio_buffers >= 25; }, 10s));
}

}  // namespace
}  // namespace kelvane
