// Retransmission of lost video packets (RTP retransmission format): the auxiliary sender that rtpbin asks
// for through "request-aux-sender".
#pragma once

#include <gst/gst.h>

namespace kelvane {

inline constexpr unsigned video_payload_type = 100;
inline constexpr unsigned video_ssrc = 2222;
inline constexpr unsigned rtx_payload_type = 101;
inline constexpr unsigned rtx_ssrc = 2223;
// Milliseconds of sent packets kept for retransmission.
inline constexpr unsigned rtx_history_ms = 1000;

// The handler of rtpbin's "request-aux-sender": a bin with one rtprtxsend for session 0 (video), nothing for
// other sessions. Failures are logged and answered with no element; the video then goes without
// retransmission.
GstElement* make_rtx_aux_sender(GstElement* rtpbin, guint session, gpointer user_data);

}  // namespace kelvane
