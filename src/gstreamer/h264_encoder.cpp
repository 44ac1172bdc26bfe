/*
 * Picks the live stream's hardware encoder and tunes H.264 encoders for low delay at a constant
 * bitrate where the element offers it. Tuning goes by the element's factory name, so it also
 * serves VA and x264 encoders made elsewhere.
 */
#include "gstreamer/h264_encoder.hpp"

#include "gstreamer/capture_source.hpp"
#include "gstreamer/element_props.hpp"

namespace kelvane {

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Both NVIDIA factories have the six unconditional properties; the three pairs cover the names of the older
// and the newer NVIDIA encoder elements.
void tune_nvidia(GstElement* encoder, std::uint32_t bitrate, std::int32_t gop) {
  set_uint(encoder, "bitrate", bitrate);
  // Two fifths of a second of stream: a bitrate of 5000 gives a buffer of 2000. A small buffer
  // keeps single frames from growing large and arriving late.
  set_uint(encoder, "vbv-buffer-size", (2u * bitrate) / 5u);
  set_nick(encoder, "preset", "low-latency-hp");
  set_int(encoder, "gop-size", gop);
  set_bool(encoder, "b-adapt", false);
  set_bool(encoder, "aud", false);
  if (has_property(encoder, "rc-mode")) set_nick(encoder, "rc-mode", "cbr");
  else if (has_property(encoder, "rate-control")) set_nick(encoder, "rate-control", "cbr");
  if (has_property(encoder, "bframes")) set_uint(encoder, "bframes", 0);
  else if (has_property(encoder, "b-frames")) set_uint(encoder, "b-frames", 0);
  if (has_property(encoder, "zerolatency")) set_bool(encoder, "zerolatency", true);
  else if (has_property(encoder, "zero-reorder-delay")) set_bool(encoder, "zero-reorder-delay", true);
}

// Each property is checked first because VA elements differ in what they offer; a missing one is
// passed over.
void tune_va(GstElement* encoder, std::uint32_t bitrate, std::int32_t gop) {
  if (has_property(encoder, "rate-control")) set_nick(encoder, "rate-control", "cbr");
  if (has_property(encoder, "bitrate")) set_uint(encoder, "bitrate", bitrate);
  if (has_property(encoder, "keyframe-period")) set_uint(encoder, "keyframe-period", static_cast<std::uint32_t>(gop));
  if (has_property(encoder, "cabac")) set_bool(encoder, "cabac", true);
}

void tune_x264(GstElement* encoder, std::uint32_t bitrate, std::int32_t gop) {
  set_uint(encoder, "bitrate", bitrate);
  set_nick(encoder, "tune", "zerolatency");
  set_nick(encoder, "speed-preset", "superfast");
  set_uint(encoder, "key-int-max", static_cast<std::uint32_t>(gop));
  // B-frames need later frames before they can be coded, which would add delay.
  set_uint(encoder, "bframes", 0);
}

}  // namespace

// Direct3D 11 capture gets the encoder that accepts its textures. There is no fallback to another
// encoder: a missing factory is an error.
Result<ElementRef> make_stream_encoder(const std::string& source_factory) {
  const char* factory = source_factory == d3d11_capture_factory ? "nvd3d11h264enc" : "nvh264enc";
  ElementRef encoder = make_element(factory, "videoenc");
  if (!encoder)
    return make_error(std::string(factory) + " unavailable \xE2\x80\x94 required for hardware H.264 encode");
  return encoder;
}

void tune_h264_encoder(GstElement* encoder, std::uint32_t bitrate_kbps, std::int32_t gop) {
  const std::string factory = factory_name(encoder);
  // The NVIDIA names are tested first, as the "va" test below matches any name with those two
  // letters. A factory that matches no branch keeps its defaults.
  if (contains(factory, "nvh264enc") || contains(factory, "nvd3d11h264enc")) tune_nvidia(encoder, bitrate_kbps, gop);
  else if (contains(factory, "vaapi") || contains(factory, "va")) tune_va(encoder, bitrate_kbps, gop);
  else if (factory == "x264enc") tune_x264(encoder, bitrate_kbps, gop);
}

// Two seconds of frames, so 30 fps gives 60. Zero or a negative rate gives 1, and doubling in 64
// bits lets a huge rate be capped at INT32_MAX instead of overflowing.
std::int32_t stream_gop(std::int32_t fps) {
  const std::int64_t frames = 2 * static_cast<std::int64_t>(fps);
  if (frames < 2) return 1;
  return frames > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(frames);
}

}  // namespace kelvane
