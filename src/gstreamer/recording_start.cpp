#include "gstreamer/recording_start.hpp"

namespace kelvane {

namespace {

// A recording must begin with a key frame, or no player can show anything until the next one, seconds later (a
// short recording would have none). The branch's times begin at the recording's start, and on a loaded machine the
// first pictures to reach the branch were captured a little before it: the muxer leaves out what begins before its
// start, the key frame with it. So until a key frame within the recording has passed, earlier pictures and ones that
// are not key frames are dropped, and the encoder is asked for a key frame at once. The pictures still queued in
// front of the encoder were captured before the start too, so the key frame that answers may come too early as well:
// each key frame dropped for that is followed by a new request, or the recording would wait for the encoder's next
// key frame of its own, seconds later.
struct RecordingStart {
  bool begun = false;
  bool key_frame_asked = false;
};

bool shown_before_the_start(GstPad* pad, GstBuffer* buffer) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return false;
  GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (event == nullptr) return false;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(event, &segment);
  const bool before = segment->format == GST_FORMAT_TIME &&
                      !GST_CLOCK_TIME_IS_VALID(gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer)));
  gst_event_unref(event);
  return before;
}

void ask_for_a_key_frame(GstPad* pad) {
  GstStructure* request = gst_structure_new("GstForceKeyUnit", "running-time", GST_TYPE_CLOCK_TIME, GST_CLOCK_TIME_NONE,
                                            "all-headers", G_TYPE_BOOLEAN, TRUE, "count", G_TYPE_UINT, 0u, nullptr);
  gst_pad_send_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, request));
}

// The recording's encoders make no B-frames, so each picture is decoded when it is shown. x264 still dates the
// decoding of its pictures a little before their showing; were the key frame that begins the recording dated before
// the start, the muxer would leave it out. Decoding each picture at its showing time keeps it, and the order is the
// same.
GstPadProbeReturn on_parsed_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* start = static_cast<RecordingStart*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!start->begun) {
    const bool key_frame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    const bool early = shown_before_the_start(pad, buffer);
    if (!key_frame || early) {
      if (!start->key_frame_asked || key_frame) {
        start->key_frame_asked = true;
        ask_for_a_key_frame(pad);
      }
      return GST_PAD_PROBE_DROP;
    }
    start->begun = true;
  }
  if (!GST_BUFFER_PTS_IS_VALID(buffer) || !GST_BUFFER_DTS_IS_VALID(buffer) ||
      GST_BUFFER_DTS(buffer) >= GST_BUFFER_PTS(buffer))
    return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_BUFFER_DTS(buffer) = GST_BUFFER_PTS(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  return GST_PAD_PROBE_OK;
}

}  // namespace

void begin_at_a_key_frame(GstPad* parsed) {
  gst_pad_add_probe(parsed, GST_PAD_PROBE_TYPE_BUFFER, on_parsed_buffer, new RecordingStart(),
                    [](gpointer start) { delete static_cast<RecordingStart*>(start); });
}

}  // namespace kelvane
