// The bus watch's lines and decisions, and taking audio parts out, on pipelines named as the build names them.
#include <gtest/gtest.h>

#include "gst_test_helpers.hpp"
#include "gstreamer/stream_bus_watch.hpp"
#include "output_capture.hpp"

namespace kelvane {
namespace {

// gst_parse_launch hands back a floating reference, hence borrow here, while child adopts the full
// reference it receives.
ElementRef launch(const char* description) {
  GError* error = nullptr;
  ElementRef pipeline = ElementRef::borrow(gst_parse_launch(description, &error));
  // The parser can report an error and still return a partly built pipeline. The failure is
  // therefore recorded without leaving the function, which has a value to return and so could not
  // use a fatal assertion.
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return pipeline;
}

// The lookup also searches nested bins and yields null when no element has the name, so the tests
// can use the result directly as a presence check.
ElementRef child(GstElement* pipeline, const char* name) {
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

// The message copies the error, which is why it can be freed here. The caller owns the returned
// message and must unref it; a null element makes a message without a source.
GstMessage* error_from(GstElement* element, const char* text) {
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ, text);
  GstMessage* message = gst_message_new_error(element != nullptr ? GST_OBJECT(element) : nullptr, error, "details");
  g_error_free(error);
  return message;
}

// Video, system audio and a microphone mixed, as the build lays them out (without the RTP parts).
constexpr const char* mixed_layout =
    "videotestsrc is-live=true name=videotestsrc ! video_tee. tee name=video_tee ! queue ! fakesink name=rtp_sink "
    "audiotestsrc is-live=true name=system_audio_src ! audioconvert name=audioconvert ! "
    "audioresample name=audioresample ! capsfilter name=sys_audio_caps ! audio_mixer. "
    "audiotestsrc is-live=true name=mic_src ! audioconvert name=mic_audioconvert ! "
    "audioresample name=mic_audioresample ! capsfilter name=mic_caps ! valve name=mic_valve ! audio_mixer. "
    "audiomixer name=audio_mixer ! audioconvert name=mixer_out_convert ! tee name=audio_tee ! "
    "capsfilter name=opus_capsfilter ! fakesink name=audio_rtp_sink";

class BusWatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensure_gstreamer(); }
};

TEST_F(BusWatch, AudioSourceErrorRemovesTheAudioChainAndKeepsWatching) {
  // Either source failing must take out the whole chain, so each one gets a fresh pipeline with
  // all its parts in place.
  for (const char* source : {"system_audio_src", "mic_src"}) {
    SCOPED_TRACE(source);
    ElementRef pipeline = launch(mixed_layout);
    // Live sources may answer with an asynchronous or no-preroll result instead of plain success,
    // so only an outright failure stops the test.
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // This reference keeps the source alive after it has left the pipeline, so that a second error
    // can still be sent from it below.
    ElementRef failing = child(pipeline.get(), source);
    GstMessage* message = error_from(failing.get(), "device went away");
    testing::OutputCapture capture;
    // The callback is called directly with neither bus nor user data, so it has to reach the
    // pipeline through the message's source. TRUE keeps a GLib watch installed and FALSE removes
    // it.
    EXPECT_TRUE(on_stream_bus_message(nullptr, message, nullptr));
    for (const char* name : AUDIO_CHAIN_ELEMENTS) EXPECT_FALSE(child(pipeline.get(), name)) << name;
    EXPECT_TRUE(child(pipeline.get(), "videotestsrc"));
    // The line is matched in two pieces because the path between them contains the pipeline's
    // generated name, which depends on how many were made earlier.
    EXPECT_NE(capture.err().find("[GStreamer ERROR] from Some(\""), std::string::npos);
    EXPECT_NE(capture.err().find(std::string(source) + "\"): device went away\nDebug: Some(\"details\")\n"),
              std::string::npos);
    EXPECT_NE(capture.err().find("[GStreamer] Audio chain disabled after audio source error; video continues\n"),
              std::string::npos);

    // A second error of the removed source finds nothing more to remove: the watch goes.
    GstMessage* again = error_from(failing.get(), "still gone");
    EXPECT_FALSE(on_stream_bus_message(nullptr, again, nullptr));
    // The capture still spans both calls, so a count of one shows that the second error did not
    // announce another removal.
    EXPECT_EQ(testing::count_of(capture.err(), "Audio chain disabled"), 1);
    gst_message_unref(message);
    gst_message_unref(again);

    // Video goes on after the removal.
    GstState state = GST_STATE_VOID_PENDING;
    // Waits up to five seconds for a state change still in progress, since taking elements out may
    // leave the pipeline settling.
    gst_element_get_state(pipeline.get(), &state, nullptr, 5 * GST_SECOND);
    EXPECT_EQ(state, GST_STATE_PLAYING);
    // An element has to be back in the NULL state before its last reference goes, or GStreamer
    // complains and its resources may stay open.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
}

TEST_F(BusWatch, LinesAndDecisions) {
  ElementRef pipeline = launch(mixed_layout);
  // The lines carry the path, so the name must not depend on how many pipelines this process made before.
  gst_object_set_name(GST_OBJECT(pipeline.get()), "pipeline0");
  // Despite its name this is the test video source; it serves as an element that is neither an
  // audio source nor part of the recording branch.
  ElementRef encoder = child(pipeline.get(), "videotestsrc");
  // A fakesink under the recording sink's name is enough to get the recording branch's treatment,
  // so the decision does not rest on the element's type.
  ElementRef recording_sink = make_element("fakesink", "rec_filesink");
  gst_bin_add(GST_BIN(pipeline.get()), recording_sink.get());
  struct Case {
    const char* name;
    GstMessage* message;
    gboolean keep;
    const char* out;
    const char* err;
  };
  GError* warning_error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "slow");
  // FALSE is expected for end of stream and for errors from outside the audio sources and the
  // recording branch, including one without a source. Warnings and notices keep the watch. State
  // changes are printed for the pipeline but not for the element inside it, which would otherwise
  // flood the output. Each message is handled once and released at the end of its turn in the
  // loop.
  Case cases[] = {
      {"end of stream", gst_message_new_eos(GST_OBJECT(pipeline.get())), FALSE, "[GStreamer] End of stream\n", ""},
      {"error from another element", error_from(encoder.get(), "encoder broke"), FALSE, "",
       "[GStreamer ERROR] from Some(\"/GstPipeline:pipeline0/GstVideoTestSrc:videotestsrc\"): encoder broke\n"
       "Debug: Some(\"details\")\n"},
      {"error without a source", error_from(nullptr, "nobody"), FALSE, "",
       "[GStreamer ERROR] from None: nobody\nDebug: Some(\"details\")\n"},
      // A recording that cannot write its file fails start_recording and is taken out; the live stream keeps
      // its watch (and so its recovery from audio failures).
      {"error from the recording branch", error_from(recording_sink.get(), "could not open"), TRUE, "",
       "[GStreamer ERROR] from Some(\"/GstPipeline:pipeline0/GstFakeSink:rec_filesink\"): could not open\n"
       "Debug: Some(\"details\")\n"},
      {"warning", gst_message_new_warning(GST_OBJECT(encoder.get()), warning_error, nullptr), TRUE,
       "[GStreamer WARNING] from Some(\"/GstPipeline:pipeline0/GstVideoTestSrc:videotestsrc\"): slow\nDebug: None\n",
       ""},
      {"pipeline state change",
       gst_message_new_state_changed(GST_OBJECT(pipeline.get()), GST_STATE_PAUSED, GST_STATE_PLAYING,
                                     GST_STATE_VOID_PENDING),
       TRUE, "[GStreamer] Pipeline state changed from Paused to Playing\n", ""},
      {"element state change",
       gst_message_new_state_changed(GST_OBJECT(encoder.get()), GST_STATE_PAUSED, GST_STATE_PLAYING,
                                     GST_STATE_VOID_PENDING),
       TRUE, "", ""},
      {"stream status",
       gst_message_new_stream_status(GST_OBJECT(encoder.get()), GST_STREAM_STATUS_TYPE_CREATE, encoder.get()), TRUE,
       "[GStreamer] Stream status message received\n", ""},
      {"latency", gst_message_new_latency(GST_OBJECT(encoder.get())), TRUE,
       "[GStreamer] Latency changed, recalculating...\n", ""},
      {"qos", gst_message_new_qos(GST_OBJECT(encoder.get()), TRUE, 1, 2, 3, 4), TRUE, "",
       "[QoS] from Some(\"/GstPipeline:pipeline0/GstVideoTestSrc:videotestsrc\"): Some(GstMessageQOS, live=(boolean)true"},
      {"anything else", gst_message_new_application(GST_OBJECT(encoder.get()), gst_structure_new_empty("x")), TRUE, "",
       ""},
  };
  // The warning message holds its own copy of the error, so this one can go once the table is
  // built.
  g_error_free(warning_error);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    gboolean keep;
    {
      // The capture lives in its own block and its text is copied out, so the checks below run
      // after it has ended.
      testing::OutputCapture capture;
      keep = on_stream_bus_message(nullptr, c.message, nullptr);
      out = capture.out();
      err = capture.err();
    }
    EXPECT_EQ(keep, c.keep);
    EXPECT_EQ(out, c.out);
    // Only the start is compared for QoS, because the rest of the line is the structure's
    // serialized fields. Searching backwards from position 0 can match only at the very beginning.
    if (std::string(c.name) == "qos") EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    else EXPECT_EQ(err, c.err);
    gst_message_unref(c.message);
  }
  // Nothing of the audio chain went for errors that were not from an audio source.
  EXPECT_TRUE(child(pipeline.get(), "system_audio_src"));
}

TEST_F(BusWatch, DropMicBranchFreesTheMixerInput) {
  ElementRef pipeline = launch(mixed_layout);
  ElementRef mixer = child(pipeline.get(), "audio_mixer");
  // One request pad for system audio and one for the microphone; this starting count gives the
  // later count of 1 its meaning.
  ASSERT_EQ(GST_ELEMENT(mixer.get())->numsinkpads, 2);
  EXPECT_TRUE(drop_mic_branch(pipeline.get()));
  for (const char* name : MIC_BRANCH_ELEMENTS) EXPECT_FALSE(child(pipeline.get(), name)) << name;
  // Removing the elements alone would leave the mixer with an input that nothing feeds, so its pad
  // must be released as well.
  EXPECT_EQ(GST_ELEMENT(mixer.get())->numsinkpads, 1);
  EXPECT_TRUE(child(pipeline.get(), "system_audio_src"));
  // With the branch already gone the call reports false, so the result tells a caller whether
  // anything was removed.
  EXPECT_FALSE(drop_mic_branch(pipeline.get()));
}

TEST_F(BusWatch, RemovalsFindNothingInAPipelineWithoutThoseParts) {
  // Neither removal may touch the video or claim success when there is no audio to find.
  ElementRef video_only = launch("videotestsrc name=videotestsrc ! fakesink name=rtp_sink");
  EXPECT_FALSE(drop_mic_branch(video_only.get()));
  EXPECT_FALSE(disable_audio_chain(video_only.get()));
  EXPECT_TRUE(child(video_only.get(), "videotestsrc"));
}

TEST_F(BusWatch, DisablingAudioReleasesTheRtpBinSessionPads) {
  ElementRef pipeline = launch(
      "rtpbin name=rtpbin audiotestsrc name=system_audio_src ! opusenc name=opusenc ! rtpopuspay name=rtpopuspay ! "
      "rtpbin.send_rtp_sink_1 rtpbin.send_rtp_src_1 ! fakesink name=audio_rtp_sink "
      "rtpbin.send_rtcp_src_1 ! fakesink name=audio_rtcp_sink "
      "fakesrc name=audio_rtcp_src ! rtpbin.recv_rtcp_sink_1");
  ElementRef rtpbin = child(pipeline.get(), "rtpbin");
  // Checks that the four session 1 pads exist first; otherwise their absence afterwards would
  // prove nothing. send_rtp_src_1 is not requested by itself: rtpbin adds it when send_rtp_sink_1
  // is requested.
  for (const char* pad : {"send_rtp_sink_1", "send_rtp_src_1", "send_rtcp_src_1", "recv_rtcp_sink_1"})
    ASSERT_TRUE(PadRef::adopt(gst_element_get_static_pad(rtpbin.get(), pad))) << pad;
  EXPECT_TRUE(disable_audio_chain(pipeline.get()));
  for (const char* pad : {"send_rtp_sink_1", "send_rtp_src_1", "send_rtcp_src_1", "recv_rtcp_sink_1"})
    EXPECT_FALSE(PadRef::adopt(gst_element_get_static_pad(rtpbin.get(), pad))) << pad;
  // Only the audio session's pads leave rtpbin; the element itself has to stay, unlike the
  // payloader, which is removed.
  EXPECT_TRUE(child(pipeline.get(), "rtpbin"));
  EXPECT_FALSE(child(pipeline.get(), "rtpopuspay"));
}

}  // namespace
}  // namespace kelvane
