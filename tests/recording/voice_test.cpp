// The streamer's voice while live and recording: the microphone is heard, without gaps, at a receiver that
// decodes the sound and in the recording, whether the computer plays something, nothing on a running output
// (its loopback hands out silence) or nothing on a suspended one (its loopback hands out nothing at all, as a
// loopback capture does on the platform while nothing plays).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "recording_fixture.hpp"
#include "sound_windows.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A few windows may fall on a phase change or a scheduling hiccup of a loaded machine; a source that stalls
// while the output is idle loses most of them.
constexpr int allowed_silent_windows = 2;
// A media server waits a while for late packets; what is measured is whether the voice is sent, not how evenly a
// loaded machine schedules the sender (pauses of 200-300 ms were seen beside 1080p60 encoding at load 40).
constexpr int receiver_jitter_ms = 1000;
// The output's tone plays for 3 s of the run: at least half of that must be heard.
constexpr int output_windows_needed = 15;

class Voice : public testing::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    sound_->add_steady_tone_source("steady_mic", static_cast<int>(testing::mic_tone_hz));
  }

  std::string microphone_id() {
    testing::Answer listed = testing::call_command("list_audio_inputs", json::object());
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    for (const auto& device : listed.value)
      if (device["name"].get<std::string>().find("steady_mic") != std::string::npos) return device["id"].get<std::string>();
    return "";
  }
};

TEST_F(Voice, MicrophoneIsHeardWithoutGapsWhileTheOutputIsIdleThenPlaysThenIsIdleAgain) {
  const std::string mic = microphone_id();
  ASSERT_FALSE(mic.empty());
  const struct {
    const char* name;
    StreamQuality quality;
  } presets[] = {{"720p30", testing::preset_720p30}, {"1080p60", {1920, 1080, 60, 8000}}};
  for (const auto& preset : presets) {
    SCOPED_TRACE(preset.name);
    receiver_ = std::make_unique<testing::RtpReceiver>(receiver_jitter_ms);
    sound_->pactl({"suspend-sink", "speakers", "1"});
    json args = testing::start_arguments(*receiver_, preset.quality);
    args["micDeviceId"] = mic;
    args["micEnabled"] = true;
    EXPECT_EQ(start(args).dump(), R"({"systemAudio":"system","mic":"on","notice":null})");
    ASSERT_TRUE(stream_flows());
    const std::string path = file(std::string("voice-") + preset.name + ".mp4");
    ASSERT_EQ(start_recording(path, false), (testing::Answer{true, nullptr}));
    receiver_->clear();

    // Idle as on the platform, where a loopback capture delivers nothing while nothing plays: the sound server
    // has suspended the output, so its loopback hands out no sound at all.
    std::this_thread::sleep_for(3s);
    sound_->pactl({"suspend-sink", "speakers", "0"});
    const int tone = sound_->play_sine("speakers", static_cast<int>(testing::output_tone_hz));
    std::this_thread::sleep_for(3s);
    // Idle with the output running: its loopback hands out silence.
    sound_->unload_module(tone);
    std::this_thread::sleep_for(3s);
    sound_->pactl({"suspend-sink", "speakers", "1"});
    std::this_thread::sleep_for(3s);

    ASSERT_EQ(stop_recording(), (testing::Answer{true, nullptr}));
    const testing::ReceiverView view = receiver_->view();
    const testing::WindowCount received = testing::count_windows(view.sound);
    // Where the sound stopped arriving for longest: a stall of the sender shows here, a loss at the receiver not.
    std::string longest_pause;
    double pause_ms = 0;
    for (std::size_t i = 1; i < view.audio_packets.size(); ++i) {
      const double gap = std::chrono::duration<double, std::milli>(view.audio_packets[i].arrival -
                                                                  view.audio_packets[i - 1].arrival)
                             .count();
      if (gap > pause_ms) {
        pause_ms = gap;
        longest_pause = std::to_string(static_cast<int>(gap)) + " ms after packet " + std::to_string(i) + ", RTP time +" +
                        std::to_string(static_cast<int>(view.audio_packets[i].rtp_timestamp -
                                                        view.audio_packets[i - 1].rtp_timestamp));
      }
    }
    ASSERT_EQ(stop(), (testing::Answer{true, nullptr}));
    const testing::WindowCount recorded = testing::count_windows(testing::recorded_sound(path));

    EXPECT_GE(received.windows, 90);
    EXPECT_LE(received.mic_silent, allowed_silent_windows)
        << "silent at (ms) " << received.silent_at << "; longest pause in arrivals: " << longest_pause;
    EXPECT_GE(received.output_heard, output_windows_needed);
    EXPECT_GE(recorded.windows, 90);
    EXPECT_LE(recorded.mic_silent, allowed_silent_windows) << "silent at (ms) " << recorded.silent_at;
    EXPECT_GE(recorded.output_heard, output_windows_needed);
    std::printf("[voice] %s receiver: %d of %d windows silent, output heard in %d; recording: %d of %d silent, "
                "output heard in %d\n",
                preset.name, received.mic_silent, received.windows, received.output_heard, recorded.mic_silent,
                recorded.windows, recorded.output_heard);
  }
  EXPECT_EQ(testing::count_of(output_->err() + output_->out(), "Dropped"), 0) << output_->err();
}

}  // namespace
}  // namespace kelvane
