// H.264 encoder settings from a bitrate and a key-frame interval, for whichever encoder factory was made:
// low-latency constant bitrate without B-frames.
#pragma once

#include <gst/gst.h>

#include <cstdint>

namespace kelvane {

// Sets the encoder's properties by the rule of its factory (NVIDIA, VA or x264enc); other factories keep
// their defaults. Never fails.
void tune_h264_encoder(GstElement* encoder, std::uint32_t bitrate_kbps, std::int32_t gop);

}  // namespace kelvane
