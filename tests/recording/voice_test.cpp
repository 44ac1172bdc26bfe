// The streamer's voice while live and recording: the microphone is heard, without gaps, at a receiver that
// decodes the sound and in the recording, whether the computer plays something, nothing on a running output
// (its loopback hands out silence) or nothing on a suspended one (its loopback hands out nothing at all, as a
// loopback capture does on the platform while nothing plays); the same when only one application's sound is
// taken and that application is silent; and in a clip cut from a recording made while nothing played.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "export_media.hpp"
#include "recording_fixture.hpp"
#include "sound_windows.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A few windows may fall on a phase change or a scheduling hiccup of a loaded machine; a source that stalls
// while the output is idle loses most of them. The same limit holds in every phase of a run.
constexpr int allowed_silent_windows = 2;
// A media server waits a while for late packets; what is measured is whether the voice is sent, not how evenly a
// loaded machine schedules the sender (pauses of 200-300 ms were seen beside 1080p60 encoding at load 40).
constexpr int receiver_jitter_ms = 1000;
// The output's tone plays for 3 s of the run: at least half of that must be heard.
constexpr int output_windows_needed = 15;
// Each phase lasts 3 s (the first loses the first second to the count): enough windows to tell.
constexpr int phase_windows_needed = 10;
constexpr auto phase_length = 3s;
constexpr GstClockTime phase_length_ns = 3 * GST_SECOND;
// An application's own tone, as loud as the server's sine tones.
constexpr float application_tone_amplitude = 0.2f;
constexpr int application_rate = 48000;

struct Preset {
  const char* name;
  StreamQuality quality;
};
constexpr Preset preset_720p30{"720p30", testing::preset_720p30};
constexpr Preset preset_1080p60{"1080p60", {1920, 1080, 60, 8000}};

// What one run left: the windows at the receiver and in the file.
struct Heard {
  std::vector<testing::SoundWindow> received;
  std::vector<testing::SoundWindow> recorded;
  std::string longest_pause;  // where the sound stopped arriving at the receiver for longest
};

// Where the sound stopped arriving for longest: a stall of the sender shows here, a loss at the receiver not.
std::string longest_pause(const testing::ReceiverView& view) {
  std::string where;
  double pause_ms = 0;
  for (std::size_t i = 1; i < view.audio_packets.size(); ++i) {
    const double gap =
        std::chrono::duration<double, std::milli>(view.audio_packets[i].arrival - view.audio_packets[i - 1].arrival)
            .count();
    if (gap > pause_ms) {
      pause_ms = gap;
      where = std::to_string(static_cast<int>(gap)) + " ms after packet " + std::to_string(i) + ", RTP time +" +
              std::to_string(static_cast<int>(view.audio_packets[i].rtp_timestamp -
                                              view.audio_packets[i - 1].rtp_timestamp));
    }
  }
  return where;
}

// Each phase of a run holds the voice, with one line of figures per phase. `names` are the phases as
// count_phases cuts them (before the output's tone, the tone, after it, cut at each of `cuts_after`).
void expect_voice_in_phases(const std::string& run, const std::vector<testing::SoundWindow>& windows,
                            const std::vector<const char*>& names, const std::vector<GstClockTime>& cuts_after) {
  const std::vector<testing::WindowCount> phases = testing::count_phases(windows, cuts_after);
  ASSERT_EQ(phases.size(), names.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::printf("[voice] %s, %s: %d of %d windows silent, output heard in %d\n", run.c_str(), names[i],
                phases[i].mic_silent, phases[i].windows, phases[i].output_heard);
    EXPECT_GE(phases[i].windows, phase_windows_needed);
    EXPECT_LE(phases[i].mic_silent, allowed_silent_windows) << "silent at (ms) " << phases[i].silent_at;
  }
  std::fflush(stdout);
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A raw mono float tone of `seconds` at `frequency`, for a player to play.
void write_tone(const std::string& path, double frequency, double seconds) {
  std::ofstream out(path, std::ios::binary);
  const int samples = static_cast<int>(seconds * application_rate);
  for (int i = 0; i < samples; ++i) {
    const float sample =
        application_tone_amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * i / application_rate));
    out.write(reinterpret_cast<const char*>(&sample), sizeof sample);
  }
}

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

  // Goes live with the steady microphone (and `extra` start arguments), records to `path` while `phases` runs,
  // and ends both; the stream's status goes to `status`.
  Heard live_and_recorded(const Preset& preset, const json& extra, const std::string& path,
                          const std::function<void()>& phases, std::string* status) {
    Heard heard;
    const std::string mic = microphone_id();
    EXPECT_FALSE(mic.empty());
    receiver_ = std::make_unique<testing::RtpReceiver>(receiver_jitter_ms);
    json args = testing::start_arguments(*receiver_, preset.quality);
    args["micDeviceId"] = mic;
    args["micEnabled"] = true;
    for (const auto& [key, value] : extra.items()) args[key] = value;
    *status = start(args).dump();
    EXPECT_TRUE(stream_flows());
    if (start_recording(path, false) != testing::Answer{true, nullptr}) {
      ADD_FAILURE() << "the recording did not start";
      stop();
      return heard;
    }
    receiver_->clear();
    phases();
    EXPECT_EQ(stop_recording(), (testing::Answer{true, nullptr}));
    const testing::ReceiverView view = receiver_->view();
    heard.received = testing::sound_windows(view.sound);
    heard.longest_pause = longest_pause(view);
    EXPECT_EQ(stop(), (testing::Answer{true, nullptr}));
    heard.recorded = testing::sound_windows(testing::recorded_sound(path));
    return heard;
  }

  // A run's whole count at the receiver and in the file, as for the phases, plus the output's tone heard.
  static void expect_voice_throughout(const std::string& run, const Heard& heard) {
    const testing::WindowCount received = testing::count_windows(heard.received);
    const testing::WindowCount recorded = testing::count_windows(heard.recorded);
    EXPECT_GE(received.windows, 90);
    EXPECT_LE(received.mic_silent, allowed_silent_windows)
        << "silent at (ms) " << received.silent_at << "; longest pause in arrivals: " << heard.longest_pause;
    EXPECT_GE(received.output_heard, output_windows_needed);
    EXPECT_GE(recorded.windows, 90);
    EXPECT_LE(recorded.mic_silent, allowed_silent_windows) << "silent at (ms) " << recorded.silent_at;
    EXPECT_GE(recorded.output_heard, output_windows_needed);
    std::printf("[voice] %s receiver: %d of %d windows silent, output heard in %d; recording: %d of %d silent, "
                "output heard in %d\n",
                run.c_str(), received.mic_silent, received.windows, received.output_heard, recorded.mic_silent,
                recorded.windows, recorded.output_heard);
  }
};

TEST_F(Voice, MicrophoneIsHeardWithoutGapsWhileTheOutputIsIdleThenPlaysThenIsIdleAgain) {
  const std::vector<const char*> phases = {"idle (output suspended)", "playing", "idle (output running)",
                                           "idle (output suspended again)"};
  for (const Preset& preset : {preset_720p30, preset_1080p60}) {
    SCOPED_TRACE(preset.name);
    sound_->pactl({"suspend-sink", "speakers", "1"});
    std::string status;
    const Heard heard = live_and_recorded(preset, json::object(), file(std::string("voice-") + preset.name + ".mp4"),
                                          [&] {
      // Idle as on the platform, where a loopback capture delivers nothing while nothing plays: the sound
      // server has suspended the output, so its loopback hands out no sound at all.
      std::this_thread::sleep_for(phase_length);
      sound_->pactl({"suspend-sink", "speakers", "0"});
      const int tone = sound_->play_sine("speakers", static_cast<int>(testing::output_tone_hz));
      std::this_thread::sleep_for(phase_length);
      // Idle with the output running: its loopback hands out silence.
      sound_->unload_module(tone);
      std::this_thread::sleep_for(phase_length);
      sound_->pactl({"suspend-sink", "speakers", "1"});
      std::this_thread::sleep_for(phase_length);
    }, &status);
    EXPECT_EQ(status, R"({"systemAudio":"system","mic":"on","notice":null})");
    expect_voice_throughout(preset.name, heard);
    {
      SCOPED_TRACE("receiver");
      expect_voice_in_phases(std::string(preset.name) + " receiver", heard.received, phases, {phase_length_ns});
    }
    {
      SCOPED_TRACE("recording");
      expect_voice_in_phases(std::string(preset.name) + " recording", heard.recorded, phases, {phase_length_ns});
    }
  }
  EXPECT_EQ(testing::count_of(output_->err() + output_->out(), "Dropped"), 0) << output_->err();
}

// Only one application's sound is taken (its process tree), and that application first plays nothing at all,
// then a tone, then silence through a stream it keeps open; the microphone is mixed in throughout.
TEST_F(Voice, MicrophoneIsHeardWithoutGapsBesideAnApplicationThatIsSilentThenPlaysThenIsSilentAgain) {
  testing::TempDir dir("kelvane-application");
  write_tone(dir.file("tone.raw"), testing::output_tone_hz, 30.0);
  const std::string player = "pacat --playback --device=speakers --latency-msec=40 --format=float32le --rate=" +
                             std::to_string(application_rate) + " --channels=1 ";
  // The application waits (bounded) until it is told to play, plays its tone until it is told to stop, then keeps
  // a stream of silence open until it is ended.
  const std::string wait_for = "for i in $(seq 600); do [ -e \"$0/$1\" ] && break; sleep 0.05; done; ";
  testing::ChildProcess application(
      {"sh", "-c",
       "set -- play; " + wait_for + player + "\"$0/tone.raw\" & tone=$!; set -- quiet; " + wait_for +
           "kill $tone; exec " + player + "/dev/zero",
       dir.path()},
      sound_->client_environment(), dir.file("application.log"));
  const std::vector<const char*> phases = {"application silent (no stream)", "application playing",
                                           "application silent (stream of silence)"};
  std::string status;
  bool tone_heard = false;
  std::string playing_streams;
  const Heard heard = live_and_recorded(
      preset_720p30, {{"processPid", static_cast<std::uint32_t>(application.pid())}}, file("voice-application.mp4"),
      [&] {
        std::this_thread::sleep_for(phase_length);
        std::ofstream(dir.file("play")).put('\n');
        // From when the receiver hears it: its stream takes a moment to start and to be found.
        tone_heard = receiver_->wait_until(
            [](const testing::ReceiverView& v) {
              return !v.sound.empty() && v.sound.back().output >= application_tone_amplitude / 2;
            },
            std::chrono::seconds(15));
        if (!tone_heard) playing_streams = sound_->pactl({"list", "short", "sink-inputs"});
        std::this_thread::sleep_for(phase_length);
        std::ofstream(dir.file("quiet")).put('\n');
        // The receiver decodes up to its jitter wait behind the sender.
        std::this_thread::sleep_for(phase_length + std::chrono::milliseconds(receiver_jitter_ms));
      },
      &status);
  EXPECT_TRUE(tone_heard) << "the application's tone never reached the receiver; the server's playback streams:\n"
                          << playing_streams << "the application's output:\n"
                          << text_of(dir.file("application.log"));
  EXPECT_EQ(status, R"({"systemAudio":"process","mic":"on","notice":null})");
  EXPECT_TRUE(application.running()) << "the application ended early: its stream of silence is not open";
  expect_voice_throughout("application's own sound", heard);
  {
    SCOPED_TRACE("receiver");
    expect_voice_in_phases("application's own sound, receiver", heard.received, phases, {});
  }
  {
    SCOPED_TRACE("recording");
    expect_voice_in_phases("application's own sound, recording", heard.recorded, phases, {});
  }
  EXPECT_EQ(testing::count_of(output_->err() + output_->out(), "Dropped"), 0) << output_->err();
}

// A clip cut, through the page's export command, from a recording made while nothing played (the output first
// suspended, then running idle) carries the voice as the recording does.
TEST_F(Voice, AClipOfARecordingMadeWhileTheOutputWasIdleCarriesTheVoiceWithoutGaps) {
  sound_->pactl({"suspend-sink", "speakers", "1"});
  const std::string recording = file("voice-idle.mp4");
  std::string status;
  const Heard heard = live_and_recorded(preset_720p30, json::object(), recording, [&] {
    std::this_thread::sleep_for(phase_length);
    sound_->pactl({"suspend-sink", "speakers", "0"});
    std::this_thread::sleep_for(phase_length);
  }, &status);
  EXPECT_EQ(status, R"({"systemAudio":"system","mic":"on","notice":null})");
  const testing::WindowCount recorded = testing::count_windows(heard.recorded);
  EXPECT_LE(recorded.mic_silent, allowed_silent_windows) << "silent at (ms) " << recorded.silent_at;

  const double length = testing::number(testing::probe(recording)["format"]["duration"]);
  ASSERT_GT(length, 5.0) << "the recording is too short to cut a clip from both kinds of idle";
  const double clip_start = 0.5, clip_end = length - 0.5;
  const std::string clip = file("clips/voice.mp4");
  const json args = {{"clipId", "voice"},         {"input", recording}, {"output", clip}, {"startSecs", clip_start},
                     {"endSecs", clip_end},       {"cropOffset", 0.5},  {"watermark", false}};
  ASSERT_EQ(testing::call_command("export_clip", args, testing::beside_the_executable(), std::chrono::seconds(240)),
            (testing::Answer{true, nullptr}));
  // The whole clip is counted: it starts with the voice.
  const testing::WindowCount in_clip = testing::count_windows(testing::recorded_sound(clip), 0);
  std::printf("[voice] clip of %.1f s cut from a recording while idle: %d of %d windows silent (the recording: %d of "
              "%d)\n",
              clip_end - clip_start, in_clip.mic_silent, in_clip.windows, recorded.mic_silent, recorded.windows);
  EXPECT_GE(in_clip.windows, static_cast<int>((clip_end - clip_start) * 10) - 2);
  EXPECT_LE(in_clip.mic_silent, allowed_silent_windows) << "silent at (ms) " << in_clip.silent_at;
  EXPECT_EQ(testing::count_of(output_->err() + output_->out(), "Dropped"), 0) << output_->err();
}

}  // namespace
}  // namespace kelvane
