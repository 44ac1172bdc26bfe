/*
 * Picks a rule from the encoder's factory name, then writes the bitrate, key-frame interval and
 * low-latency options through small setters. The setters look a property up before writing it, so
 * one rule serves element versions whose properties differ. They report nothing back, so the
 * caller isn't told which settings were applied.
 */
#include "gstreamer/h264_encoder_tuning.hpp"

#include <string>

namespace kelvane {

namespace {

bool has_property(GstElement* element, const char* name) {
  // Asking the class gives null for an unknown name, without the warning that setting it would
  // raise.
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

// The value is converted to the property's own type (an unsigned count given to a signed property and the
// like); a property the element lacks is left alone rather than warned about.
void set_uint(GstElement* element, const char* name, guint value) {
  if (!has_property(element, name)) return;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_UINT);
  g_value_set_uint(&v, value);
  g_object_set_property(G_OBJECT(element), name, &v);
  g_value_unset(&v);
}

void set_int(GstElement* element, const char* name, gint value) {
  if (!has_property(element, name)) return;
  GValue v = G_VALUE_INIT;
  g_value_init(&v, G_TYPE_INT);
  g_value_set_int(&v, value);
  g_object_set_property(G_OBJECT(element), name, &v);
  g_value_unset(&v);
}

void set_bool(GstElement* element, const char* name, bool value) {
  if (!has_property(element, name)) return;
  // Passed as a vararg with no GValue to convert it, so the named property must be a boolean one.
  g_object_set(G_OBJECT(element), name, value ? TRUE : FALSE, nullptr);
}

// Enumeration and flag values by their text name.
void set_nick(GstElement* element, const char* name, const char* nick) {
  if (!has_property(element, name)) return;
  gst_util_set_object_arg(G_OBJECT(element), name, nick);
}

std::string factory_name(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  // The empty name matches no tuning rule, so such an element is left as it is.
  if (factory == nullptr) return "";
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? name : "";
}

void tune_nvidia(GstElement* encoder, std::uint32_t bitrate, std::int32_t gop) {
  set_uint(encoder, "bitrate", bitrate);
  // Two fifths of a second of stream: 20000 kbit/s gives 8000 kbit. Multiplying before dividing
  // loses less to integer rounding.
  set_uint(encoder, "vbv-buffer-size", (2u * bitrate) / 5u);
  set_nick(encoder, "preset", "low-latency-hp");
  set_int(encoder, "gop-size", gop);
  set_bool(encoder, "b-adapt", false);
  set_bool(encoder, "aud", false);
  // The older and the newer NVIDIA elements name three of their settings differently.
  if (has_property(encoder, "rc-mode")) set_nick(encoder, "rc-mode", "cbr");
  else if (has_property(encoder, "rate-control")) set_nick(encoder, "rate-control", "cbr");
  // With both names present only the first is set; with neither, nothing is.
  if (has_property(encoder, "bframes")) set_uint(encoder, "bframes", 0);
  else if (has_property(encoder, "b-frames")) set_uint(encoder, "b-frames", 0);
  if (has_property(encoder, "zerolatency")) set_bool(encoder, "zerolatency", true);
  else if (has_property(encoder, "zero-reorder-delay")) set_bool(encoder, "zero-reorder-delay", true);
}

void tune_va(GstElement* encoder, std::uint32_t bitrate, std::int32_t gop) {
  set_nick(encoder, "rate-control", "cbr");
  set_uint(encoder, "bitrate", bitrate);
  // The cast relies on gop not being negative: -1 would become 4294967295.
  set_uint(encoder, "keyframe-period", static_cast<guint>(gop));
  set_bool(encoder, "cabac", true);
}

void tune_x264(GstElement* encoder, std::uint32_t bitrate, std::int32_t gop) {
  set_uint(encoder, "bitrate", bitrate);
  // This tuning turns off x264's lookahead and B-frames, which would hold frames back.
  set_nick(encoder, "tune", "zerolatency");
  set_nick(encoder, "speed-preset", "superfast");
  set_uint(encoder, "key-int-max", static_cast<guint>(gop));
  set_uint(encoder, "bframes", 0);
}

}  // namespace

void tune_h264_encoder(GstElement* encoder, std::uint32_t bitrate_kbps, std::int32_t gop) {
  const std::string name = factory_name(encoder);
  // NVIDIA and VA names match by substring, so vah264enc and vaapih264enc share one rule; x264enc
  // must match exactly.
  if (name.find("nvh264enc") != std::string::npos || name.find("nvd3d11h264enc") != std::string::npos)
    tune_nvidia(encoder, bitrate_kbps, gop);
  else if (name.find("vaapi") != std::string::npos || name.find("va") != std::string::npos)
    tune_va(encoder, bitrate_kbps, gop);
  else if (name == "x264enc")
    tune_x264(encoder, bitrate_kbps, gop);
}

}  // namespace kelvane
