// A stream survives its sound: each recovery path, forced through the real sound server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "gstreamer/stream_bus_watch.hpp"
#include "gstreamer/stream_stop.hpp"
#include "live_fixture.hpp"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::call_command;
using testing::count_of;
using testing::property_text;
using testing::ReceiverView;

// The escapes spell an em dash in UTF-8. The space after them is needed, as a hex escape takes in
// every hex digit that follows it. These sentences are compared letter by letter with the notice
// in the answer.
constexpr const char* app_sentence =
    "Couldn't capture audio from that app specifically \xE2\x80\x94 streaming your whole system's audio instead.";
constexpr const char* silence_sentence = "System audio couldn't be captured on this PC. You're live with video.";
constexpr const char* mic_sentence = "Your microphone couldn't be opened \xE2\x80\x94 streaming without mic.";
constexpr const char* video_only = "Audio couldn't be started \xE2\x80\x94 you're live with video only.";

// A null notice becomes a JSON null and not an empty text. The ordered object keeps the keys in
// this order, which the comparison of dumps relies on.
std::string status_json(const char* system_audio, const char* mic, const char* notice) {
  nlohmann::ordered_json status{{"systemAudio", system_audio},
                                {"mic", mic},
                                {"notice", notice != nullptr ? nlohmann::ordered_json(notice) : nullptr}};
  return status.dump();
}

// Waits up to 20 seconds for 25 decoded buffers, so sound must keep arriving and not just start.
bool audio_decodes(const testing::RtpReceiver& receiver) {
  return receiver.wait_until([](const ReceiverView& v) { return v.decoded_audio_buffers >= 25; }, 20s);
}

class AudioRecovery : public testing::LiveStreamTest {
 protected:
  json args() const { return testing::start_arguments(*receiver_, testing::small_quality); }
};

// A process id that no process has: that of a child that has ended.
std::uint32_t ended_process() {
  kelvane::testing::ChildProcess child({"/bin/true"});
  // The id is read while the child object still runs; an ended child keeps its id taken until it
  // has been waited for, hence the wait before returning.
  const pid_t pid = child.pid();
  child.wait(5000);
  return static_cast<std::uint32_t>(pid);
}

TEST_F(AudioRecovery, AnApplicationsOwnSound) {
  json start_args = args();
  // The test's own process serves as the application, since it is sure to be running.
  start_args["processPid"] = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(start(start_args).dump(), status_json("process", "off", nullptr));
  // Recovery steps write lines with this mark, so its absence shows that the first attempt worked.
  EXPECT_EQ(output_->err().find("[Audio]"), std::string::npos);
  ElementRef source = live_element("system_audio_src");
  EXPECT_EQ(property_text(source.get(), "loopback-mode"), "include-process-tree");
  EXPECT_EQ(property_text(source.get(), "loopback-target-pid"), std::to_string(::getpid()));
  EXPECT_TRUE(audio_decodes(*receiver_));
}

TEST_F(AudioRecovery, AnApplicationThatCannotBeCapturedFallsBackToTheWholeSystem) {
  json start_args = args();
  start_args["processPid"] = ended_process();
  EXPECT_EQ(start(start_args).dump(), status_json("system", "off", app_sentence));
  const std::string err = output_->err();
  EXPECT_NE(err.find("[Audio] System audio failed to open (StateChangeError \xE2\x80\x94 error from Some("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Audio] Fell back to whole-system loopback\n"), std::string::npos) << err;
  // The source is found under the same name as before, but its mode is now the plain one in place
  // of include-process-tree.
  ElementRef source = live_element("system_audio_src");
  EXPECT_EQ(property_text(source.get(), "loopback-mode"), "default");
  EXPECT_TRUE(audio_decodes(*receiver_));
}

TEST_F(AudioRecovery, NeitherTheApplicationNorTheSystemGivesSilence) {
  // Without the speakers there is no output to loop back, so the second attempt fails as well and
  // the third step, silence, has to take over.
  sound_->unload_module(speakers_module_);
  json start_args = args();
  start_args["processPid"] = ended_process();
  EXPECT_EQ(start(start_args).dump(), status_json("silence", "off", silence_sentence));
  const std::string err = output_->err();
  EXPECT_NE(err.find("[Audio] Whole-system loopback also failed (StateChangeError \xE2\x80\x94 error from Some("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Audio] No capturable system audio; substituting silence\n"), std::string::npos);
  // The line for a successful fallback must be absent, as the system attempt was made but failed.
  EXPECT_EQ(err.find("Fell back to whole-system loopback"), std::string::npos);
}

TEST_F(AudioRecovery, NothingToLoopBackIsReplacedBySilence) {
  sound_->unload_module(speakers_module_);
  // No process was asked for, so the system's sound is the first attempt and silence follows at
  // once, without the second step.
  EXPECT_EQ(start(args()).dump(), status_json("silence", "off", silence_sentence));
  const std::string err = output_->err();
  EXPECT_NE(err.find("[Audio] System audio failed to open (StateChangeError \xE2\x80\x94 error from Some(\"/GstPipeline:"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("system_audio_src\"): "), std::string::npos);
  EXPECT_NE(err.find("[Audio] No capturable system audio; substituting silence\n"), std::string::npos);
  // The substitute takes over the name of the source it replaces, so the factory is what tells
  // them apart.
  ElementRef source = live_element("system_audio_src");
  ASSERT_TRUE(source);
  EXPECT_EQ(std::string(GST_OBJECT_NAME(gst_element_get_factory(source.get()))), "audiotestsrc");
  EXPECT_EQ(property_text(source.get(), "wave"), "silence");
  // A live test source makes its buffers at the pace of the clock; otherwise it would make them as
  // fast as they are taken.
  EXPECT_EQ(property_text(source.get(), "is-live"), "true");
  EXPECT_TRUE(audio_decodes(*receiver_));  // silence is still sent
}

TEST_F(AudioRecovery, AMicrophoneUnpluggedSinceTheListGoesWithout) {
  testing::Answer listed = call_command("list_audio_inputs", json::object());
  ASSERT_TRUE(listed.ok);
  // Exactly one input is expected, the fixture's microphone. Its id is taken while it is still
  // listed and the module is unloaded afterwards, so the start is given an id that was right a
  // moment ago.
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  const std::string mic_id = listed.value[0]["id"].get<std::string>();
  sound_->unload_module(mic_module_);

  json start_args = args();
  start_args["micDeviceId"] = mic_id;
  start_args["micEnabled"] = true;
  // A microphone that was asked for and couldn't be opened reads "failed", whereas "off" means
  // that none was asked for. The system's sound is not affected.
  EXPECT_EQ(start(start_args).dump(), status_json("system", "failed", mic_sentence));
  EXPECT_NE(output_->err().find("[Audio] Mic unavailable (Mic device '" + mic_id +
                                "' is no longer available); streaming without it\n"),
            std::string::npos);
  // Without the microphone there is nothing to mix, so neither its elements nor the mixer's may be
  // in the pipeline.
  for (const char* absent : {"audio_mixer", "mixer_out_convert", "mic_src", "mic_valve"})
    EXPECT_FALSE(live_element(absent)) << absent;
  EXPECT_TRUE(audio_decodes(*receiver_));
}

TEST_F(AudioRecovery, AnAudioPathThatCannotStartLeavesVideoOnly) {
  // No sound server and no silent substitute: the system-audio source fails again at the start.
  sound_->stop();
  // With this factory gone the silent source can't be made either, so the last resort is to take
  // out the audio path and start again with video.
  testing::remove_factory("audiotestsrc");
  EXPECT_EQ(start(args()).dump(), status_json("none", "off", video_only));
  const std::string err = output_->err();
  const char* in_order[] = {
      "[Audio] System audio failed to open (StateChangeError \xE2\x80\x94 error from Some(",
      "[Audio] Silent substitute failed too (audiotestsrc unavailable \xE2\x80\x94 cannot substitute silence for "
      "system audio); audio will be dropped\n",
      "[Audio] Startup failed in the audio path: Failed to start pipeline: StateChangeError \xE2\x80\x94 error from "
      "Some(\"/GstPipeline:",
      "[Audio] Recovered by disabling audio entirely; video continues\n"};
  // Each search goes on from where the last one matched, so the lines must appear in this very
  // order, not merely be there.
  std::size_t at = 0;
  for (const char* line : in_order) {
    at = err.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << err;
  }
  for (const char* name : AUDIO_CHAIN_ELEMENTS) EXPECT_FALSE(live_element(name)) << name;
  // Waiting for ten video frames comes first: it shows that video flows and gives stray audio
  // packets time to arrive before the next line rules them out.
  EXPECT_TRUE(receiver_->wait_until([](const ReceiverView& v) { return v.decoded_video_frames >= 10; }, 20s));
  EXPECT_TRUE(receiver_->view().audio_packets.empty());
}

TEST_F(AudioRecovery, AnAudioHostThatCannotBeResolvedLeavesVideoOnly) {
  // The sinks would send the sound nowhere, without a word: the audio path is taken out as for any failure of
  // it, and the status says so. Empty and unresolvable alike; a requested microphone goes with it.
  for (const char* host : {"nowhere.invalid", ""}) {
    SCOPED_TRACE(host);
    // Each stream to a receiver of its own, which meets its packets from the start.
    testing::RtpReceiver receiver;
    json start_args = testing::start_arguments(receiver, testing::small_quality);
    start_args["audioHost"] = host;
    // The microphone is asked for so that its status reads "failed", while the notice speaks only
    // of the audio as a whole.
    start_args["micDeviceId"] = "desk_mic";
    start_args["micEnabled"] = true;
    EXPECT_EQ(start(start_args).dump(), status_json("none", "failed", video_only));
    const std::string err = output_->err();
    // The last match is taken and the recovery line is searched for from there on, so lines left
    // by the first host can't satisfy the second round.
    const std::size_t failed = err.rfind(std::string("[Audio] Startup failed in the audio path: audio_rtp_sink: Invalid audio host \"") + host + "\": ");
    ASSERT_NE(failed, std::string::npos) << err;
    EXPECT_NE(err.find("[Audio] Recovered by disabling audio entirely; video continues\n", failed), std::string::npos) << err;
    for (const char* name : AUDIO_CHAIN_ELEMENTS) EXPECT_FALSE(live_element(name)) << name;
    EXPECT_TRUE(receiver.wait_until([](const ReceiverView& v) { return v.decoded_video_frames >= 10; }, 20s));
  }
}

TEST_F(AudioRecovery, AStartFailureOutsideTheAudioPathIsReturnedUnchanged) {
  json start_args = args();
  // The failure comes from the screen capture source, so no audio recovery may be tried: the error
  // reaches the page as it is and no audio line is written.
  start_args["windowHandle"] = 0x7ffffff0;  // no such window
  testing::Answer answer = call_command("start_stream", start_args);
  ASSERT_FALSE(answer.ok);
  const std::string text = answer.value.get<std::string>();
  EXPECT_EQ(text.rfind("Failed to start pipeline: StateChangeError \xE2\x80\x94 error from Some(\"/GstPipeline:", 0), 0u)
      << text;
  EXPECT_NE(text.find("d3d11screencapturesrc\"): "), std::string::npos) << text;
  EXPECT_EQ(output_->err().find("[Audio]"), std::string::npos);
  // A failed start must leave nothing behind, neither a pipeline nor a running loop.
  EXPECT_FALSE(live_pipeline());
  EXPECT_EQ(running_stream_loops(), 0);
}

}  // namespace
}  // namespace kelvane
