// Where a recording's picture begins: H.264 pictures with chosen times go through the recording's parser and
// muxer into a file, which ffprobe and ffmpeg read back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "gstreamer/gst_setup.hpp"
#include "gstreamer/recording_start.hpp"
#include "recording_files.hpp"
#include "support/child_process.hpp"

namespace kelvane {
namespace {

constexpr GstClockTime frame = GST_SECOND / 30;
constexpr int key_frame_interval = 30;

struct Encoded {
  GstCaps* caps = nullptr;
  std::vector<GstBuffer*> pictures;
  ~Encoded() {
    for (GstBuffer* picture : pictures) gst_buffer_unref(picture);
    if (caps != nullptr) gst_caps_unref(caps);
  }
};

// 75 pictures of a moving ball, 30 a second, a key frame every 30: at 0, 1 and 2 s.
const Encoded& encoded_pictures() {
  static Encoded* encoded = [] {
    auto* made = new Encoded();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(
        "videotestsrc num-buffers=75 pattern=ball ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 "
        "! x264enc key-int-max=30 bframes=0 speed-preset=ultrafast tune=zerolatency "
        "! video/x-h264,stream-format=avc,alignment=au ! appsink name=out sync=false",
        &error);
    if (pipeline == nullptr) throw std::runtime_error(error->message);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    while (GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
      if (made->caps == nullptr) made->caps = gst_caps_ref(gst_sample_get_caps(sample));
      made->pictures.push_back(gst_buffer_ref(gst_sample_get_buffer(sample)));
      gst_sample_unref(sample);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    return made;
  }();
  return *encoded;
}

bool is_key_frame(GstBuffer* picture) { return !GST_BUFFER_FLAG_IS_SET(picture, GST_BUFFER_FLAG_DELTA_UNIT); }

// Pushes `pictures` (each shown at its index's time plus `shift`, decoded `decode_early` before that) through
// the recording's parser, watched from the start, into a fragmented MP4 whose times begin at `start`. Gives how
// many times the encoder's place upstream was asked for a key frame.
int write_recording(const std::string& path, const std::vector<int>& pictures, GstClockTime start,
                        GstClockTime shift, GstClockTime decode_early) {
  const Encoded& encoded = encoded_pictures();
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=in format=time ! h264parse name=parse ! mp4mux fragment-duration=500 ! filesink name=file", &error);
  EXPECT_NE(pipeline, nullptr) << (error != nullptr ? error->message : "");
  GstElement* source = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* parser = gst_bin_get_by_name(GST_BIN(pipeline), "parse");
  GstElement* file = gst_bin_get_by_name(GST_BIN(pipeline), "file");
  g_object_set(file, "location", path.c_str(), nullptr);
  gst_object_unref(file);
  gst_app_src_set_caps(GST_APP_SRC(source), encoded.caps);
  // As the recording's branch does: its times count from its start, so what was shown before it lies before the
  // segment.
  GstPad* parser_sink = gst_element_get_static_pad(parser, "sink");
  gst_pad_set_offset(parser_sink, -static_cast<gint64>(start));
  gst_object_unref(parser_sink);
  GstPad* parsed = gst_element_get_static_pad(parser, "src");
  begin_at_a_key_frame(parsed);
  gst_object_unref(parsed);

  std::atomic<int> requests{0};
  GstPad* pushed = gst_element_get_static_pad(source, "src");
  gst_pad_add_probe(
      pushed, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer data) {
        const GstStructure* s = gst_event_get_structure(GST_PAD_PROBE_INFO_EVENT(info));
        if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) ++*static_cast<std::atomic<int>*>(data);
        return GST_PAD_PROBE_OK;
      },
      &requests, nullptr);
  gst_object_unref(pushed);

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  for (int index : pictures) {
    GstBuffer* picture = gst_buffer_copy(encoded.pictures.at(static_cast<std::size_t>(index)));
    GST_BUFFER_PTS(picture) = index * frame + shift;
    GST_BUFFER_DTS(picture) = index * frame + shift - decode_early;
    GST_BUFFER_DURATION(picture) = frame;
    gst_app_src_push_buffer(GST_APP_SRC(source), picture);
  }
  gst_app_src_end_of_stream(GST_APP_SRC(source));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* end = gst_bus_timed_pop_filtered(bus, 20 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_NE(end, nullptr);
  if (end != nullptr) {
    EXPECT_EQ(GST_MESSAGE_TYPE(end), GST_MESSAGE_EOS);
    gst_message_unref(end);
  }
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(parser);
  gst_object_unref(source);
  gst_object_unref(pipeline);
  return requests.load();
}

std::vector<int> pictures_from(int first, int last) {
  std::vector<int> list;
  for (int i = first; i <= last; ++i) list.push_back(i);
  return list;
}

class RecordingStart : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gstreamer()); }
  testing::TempDir scratch_{"kelvane-recording-start"};
};

TEST_F(RecordingStart, TheFileBeginsWithAKeyFrameWithinTheRecording) {
  ASSERT_TRUE(is_key_frame(encoded_pictures().pictures.at(0)));
  ASSERT_TRUE(is_key_frame(encoded_pictures().pictures.at(key_frame_interval)));
  ASSERT_FALSE(is_key_frame(encoded_pictures().pictures.at(1)));
  struct Case {
    const char* name;
    std::vector<int> pictures;
    GstClockTime start;
    GstClockTime shift;
    GstClockTime decode_early;
    // The first picture the file holds; every one after it follows.
    int first_kept;
    int key_frame_requests;
  };
  const Case cases[] = {
      {"the first key frame shown before the start", pictures_from(0, 74), GST_SECOND / 2, 0, 0, 30, 1},
      // x264 dates a picture's decoding a little before its showing.
      {"the first key frame shown after the start but decoded before it", pictures_from(0, 74), GST_SECOND / 2,
       GST_SECOND / 2 + GST_MSECOND, 2 * GST_MSECOND, 0, 0},
      {"the first pictures are not key frames", pictures_from(1, 74), 0, 0, 0, 30, 1},
      // The key frame that answers the first request still comes from before the start: asked again.
      {"a key frame before the start after pictures that are not", pictures_from(1, 74), GST_SECOND * 3 / 2, 0, 0,
       60, 2},
      {"a recording that begins at its key frame", pictures_from(0, 74), 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch_.file(std::string(c.name) + ".mp4");
    EXPECT_EQ(write_recording(path, c.pictures, c.start, c.shift, c.decode_early), c.key_frame_requests);
    const std::vector<bool> key_frames = testing::video_key_frames(path);
    ASSERT_FALSE(key_frames.empty());
    EXPECT_TRUE(key_frames.front());
    EXPECT_EQ(key_frames.size(), static_cast<std::size_t>(75 - c.first_kept));
    // Every picture in the file decodes, from the first on.
    const testing::DecodedFrames decoded = testing::decoded_video_frames(path, "yuv420p");
    EXPECT_EQ(decoded.sizes.size(), key_frames.size()) << testing::describe(decoded);
  }
}

}  // namespace
}  // namespace kelvane
