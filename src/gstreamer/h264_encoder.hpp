// The live stream's H.264 encoder, and the one place where encoder settings follow from a bitrate and a
// key-frame interval, whichever encoder factory was made.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

#include "gstreamer/gst_ptr.hpp"
#include "support/result.hpp"

namespace kelvane {

// "nvd3d11h264enc" for the Direct3D 11 screen source, "nvh264enc" for any other; named "videoenc". The live
// stream has no software fallback.
Result<ElementRef> make_stream_encoder(const std::string& source_factory);

// Low-latency constant-bitrate settings without B-frames; `gop` is the key-frame interval in frames.
void tune_h264_encoder(GstElement* encoder, std::uint32_t bitrate_kbps, std::int32_t gop);

// The live stream's key-frame interval: two seconds of frames, at least 1.
std::int32_t stream_gop(std::int32_t fps);

}  // namespace kelvane
