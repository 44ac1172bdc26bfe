/*
 * Builds the element that keeps sent video packets and sends them again on request. One rtprtxsend
 * is configured from the constants in the header and placed in a bin, whose ghost pads carry the
 * packets in and out. Each step that fails logs its reason and returns null, so a bin is handed
 * out only when complete.
 */
#include "gstreamer/rtx_sender.hpp"

#include <string>

#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_ptr.hpp"

namespace kelvane {

GstElement* make_rtx_aux_sender(GstElement* rtpbin, guint session, gpointer user_data) {
  (void)rtpbin;
  (void)user_data;
  if (session != 0) return nullptr;

  ElementRef rtx = make_element("rtprtxsend");
  if (!rtx) {
    write_stderr_line("[GStreamer] Failed to build rtprtxsend: no element factory \"rtprtxsend\"");
    return nullptr;
  }
  const std::string payload_key = std::to_string(video_payload_type);
  const std::string ssrc_key = std::to_string(video_ssrc);
  // Field names are the original numbers as text and values are their retransmission counterparts:
  // "100" maps to 101 here, and "2222" to 2223 in the SSRC map below.
  StructurePtr payload_map(
      gst_structure_new("application/x-rtp-pt-map", payload_key.c_str(), G_TYPE_UINT, rtx_payload_type, nullptr));
  StructurePtr ssrc_map(
      gst_structure_new("application/x-rtp-ssrc-map", ssrc_key.c_str(), G_TYPE_UINT, rtx_ssrc, nullptr));
  g_object_set(rtx.get(), "payload-type-map", payload_map.get(), nullptr);
  g_object_set(rtx.get(), "ssrc-map", ssrc_map.get(), nullptr);
  set_uint(rtx.get(), "max-size-time", rtx_history_ms);
  // Zero lifts the limit on the packet count, so the 1000 ms above alone bounds the history,
  // whatever the bitrate.
  set_uint(rtx.get(), "max-size-packets", 0);

  ElementRef bin = ElementRef::borrow(gst_bin_new(nullptr));
  if (!gst_bin_add(GST_BIN(bin.get()), rtx.get())) {
    write_stderr_line("[GStreamer] Failed to add rtprtxsend to aux bin: " + bin_add_error(bin.get(), rtx.get()));
    return nullptr;
  }
  PadRef sink = PadRef::adopt(gst_element_get_static_pad(rtx.get(), "sink"));
  if (!sink) {
    write_stderr_line("[GStreamer] rtprtxsend has no sink pad");
    return nullptr;
  }
  PadRef src = PadRef::adopt(gst_element_get_static_pad(rtx.get(), "src"));
  if (!src) {
    write_stderr_line("[GStreamer] rtprtxsend has no src pad");
    return nullptr;
  }
  // rtpbin looks the pads up as sink_{session} and src_{session}.
  const std::string session_text = std::to_string(session);
  // The element's pads lie inside the bin and cannot be linked from outside, so ghost pads stand
  // for them; session 0 gives "sink_0" and "src_0".
  PadRef ghost_sink = PadRef::borrow(gst_ghost_pad_new(("sink_" + session_text).c_str(), sink.get()));
  PadRef ghost_src = PadRef::borrow(gst_ghost_pad_new(("src_" + session_text).c_str(), src.get()));
  if (!ghost_sink || !ghost_src) {
    write_stderr_line("[GStreamer] Failed to build ghost pads for aux sender");
    return nullptr;
  }
  if (!gst_element_add_pad(bin.get(), ghost_sink.get()) || !gst_element_add_pad(bin.get(), ghost_src.get())) {
    write_stderr_line("[GStreamer] Failed to add ghost pads to aux bin");
    return nullptr;
  }
  // The handler's answer is a floating reference, which rtpbin sinks when it adds the bin.
  GstElement* sender = bin.release();
  g_object_force_floating(G_OBJECT(sender));
  return sender;
}

}  // namespace kelvane
