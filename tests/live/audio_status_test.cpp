// What start_stream tells the page about its sound: the status rules, its JSON and debug forms.
#include <gtest/gtest.h>

#include "gstreamer/stream_audio.hpp"

namespace kelvane {
namespace {

// The escaped bytes are the UTF-8 form of the em dash, so these sentences compare byte for byte
// whatever encoding the compiler assumes for the source.
constexpr const char* app_sentence =
    "Couldn't capture audio from that app specifically \xE2\x80\x94 streaming your whole system's audio instead.";
constexpr const char* silence_sentence = "System audio couldn't be captured on this PC. You're live with video.";
constexpr const char* mic_sentence = "Your microphone couldn't be opened \xE2\x80\x94 streaming without mic.";
constexpr const char* video_only = "Audio couldn't be started \xE2\x80\x94 you're live with video only.";

TEST(StreamAudioStatus, Rules) {
  struct Case {
    const char* name;
    SystemAudioMode mode;
    // Four neighbouring bools in the order stream_audio_status takes them; swapping two still
    // compiles, so a new row has to follow this order.
    bool audio_disabled, mic_requested, mic_failed, app_requested;
    StreamStatus expected;
  };
  using M = SystemAudioMode;
  // Removed audio outranks the mode: process with audio_disabled gives "none" and video_only,
  // without the app sentence. Otherwise the notice joins the system sentence and the mic sentence
  // with one space, system first. Silence replaces the app sentence instead of adding to it. The
  // mic state needs mic_requested, but the mic sentence follows mic_failed alone, so the last row
  // reads "off" and still carries a notice.
  const Case cases[] = {
      {"whole system, no mic", M::system, false, false, false, false, {"system", "off", std::nullopt}},
      {"app audio as asked", M::process, false, true, false, true, {"process", "on", std::nullopt}},
      {"app asked, whole system given", M::system, false, false, false, true, {"system", "off", app_sentence}},
      {"silence", M::silence, false, false, false, false, {"silence", "off", silence_sentence}},
      {"silence and a failed mic", M::silence, false, true, true, false,
       {"silence", "failed", std::string(silence_sentence) + " " + mic_sentence}},
      {"app fell back and mic failed", M::system, false, true, true, true,
       {"system", "failed", std::string(app_sentence) + " " + mic_sentence}},
      {"silence while an app was asked for", M::silence, false, false, false, true,
       {"silence", "off", silence_sentence}},
      {"audio removed with a mic", M::system, true, true, false, false, {"none", "failed", video_only}},
      {"audio removed without a mic", M::process, true, false, false, true, {"none", "off", video_only}},
      {"audio removed after the mic was dropped", M::system, true, true, true, false, {"none", "failed", video_only}},
      {"mic failure without a mic asked for", M::system, false, false, true, false,
       {"system", "off", mic_sentence}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream_audio_status(c.mode, c.audio_disabled, c.mic_requested, c.mic_failed, c.app_requested), c.expected);
  }
}

TEST(StreamAudioStatus, JsonKeepsItsKeyOrderAndWritesAnAbsentNoticeAsNull) {
  // Comparing the dumped text, not parsed values, is what pins the key order and the explicit
  // null; a parsed comparison would accept any order.
  EXPECT_EQ(write_json(StreamStatus{"system", "on", std::nullopt}).dump(),
            R"({"systemAudio":"system","mic":"on","notice":null})");
  EXPECT_EQ(write_json(StreamStatus{"none", "off", "a \"quoted\" notice"}).dump(),
            R"({"systemAudio":"none","mic":"off","notice":"a \"quoted\" notice"})");
}

TEST(StreamAudioStatus, DebugForm) {
  // An absent notice prints as None, a present one as Some with its inner quotes escaped.
  EXPECT_EQ(debug_form(StreamStatus{"system", "on", std::nullopt}),
            "StreamStatus { system_audio: \"system\", mic: \"on\", notice: None }");
  EXPECT_EQ(debug_form(StreamStatus{"silence", "failed", "say \"hi\""}),
            "StreamStatus { system_audio: \"silence\", mic: \"failed\", notice: Some(\"say \\\"hi\\\"\") }");
}

TEST(StreamAudioStatus, RetryErrorCarriesBothFailures) {
  // The failure after audio was disabled comes first and the earlier one goes inside the
  // parentheses, after two spaces. Both arguments are text, so a swap would compile.
  EXPECT_EQ(audio_retry_error("Failed to start pipeline: StateChangeError — b", "Failed to start pipeline: a"),
            "Failed to start pipeline: StateChangeError — b  (after disabling audio following: "
            "Failed to start pipeline: a)");
}

}  // namespace
}  // namespace kelvane
