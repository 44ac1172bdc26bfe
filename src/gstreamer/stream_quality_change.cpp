#include "gstreamer/stream_quality_change.hpp"

#include "gstreamer/capture_source.hpp"
#include "gstreamer/converter_caps_change.hpp"
#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/h264_encoder.hpp"
#include "gstreamer/stream_state.hpp"

namespace kelvane {

namespace {

ElementRef find_element(GstElement* pipeline, const char* name) {
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

void retune_encoder(GstElement* encoder, const StreamQuality& quality) {
  const std::uint32_t bitrate = quality.bitrate_kbps;
  if (has_property(encoder, "bitrate")) set_uint(encoder, "bitrate", bitrate);
  // Unsigned 32-bit arithmetic, as the encoder reads the value.
  if (has_property(encoder, "vbv-buffer-size")) set_uint(encoder, "vbv-buffer-size", (2u * bitrate) / 5u);
  // The interval goes to the first name the encoder knows, and only there.
  const std::int32_t gop = stream_gop(quality.fps);
  if (has_property(encoder, "gop-size")) set_int(encoder, "gop-size", gop);
  else if (has_property(encoder, "keyframe-period")) set_uint(encoder, "keyframe-period", static_cast<std::uint32_t>(gop));
  else if (has_property(encoder, "key-int-max")) set_uint(encoder, "key-int-max", static_cast<std::uint32_t>(gop));
}

}  // namespace

Status apply_stream_quality(const StreamQuality& quality) {
  ElementRef pipeline;
  {
    auto state = stream_state().lock_or_panic();
    if (!state->pipeline) return make_error("No active pipeline");
    pipeline = state->pipeline;
  }

  ElementRef encoder = find_element(pipeline.get(), "videoenc");
  if (!encoder) return make_error("Video encoder not found in pipeline");
  retune_encoder(encoder.get(), quality);

  // The zero-copy path's converter holds its output until the source has renegotiated, so its filter takes
  // the caps at once; the system-memory chain takes them between two frames (see converter_caps_change).
  if (ElementRef d3d11_caps = find_element(pipeline.get(), "d3d11_capsfilter")) {
    set_caps(d3d11_caps.get(), raw_video_caps(quality, true).get());
  } else if (ElementRef caps = find_element(pipeline.get(), "capsfilter")) {
    change_converter_chain_caps(pipeline.get(), caps.get(), raw_video_caps(quality, false));
  } else {
    return make_error("Video capsfilter not found in pipeline");
  }

  write_stdout_line("[GStreamer] set_stream_quality(" + debug_form(quality) + ")");
  return Status();
}

}  // namespace kelvane
