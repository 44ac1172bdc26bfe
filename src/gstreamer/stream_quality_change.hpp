// Retuning a running stream to a new quality preset: encoder rate settings and the raw-video caps.
#pragma once

#include "support/result.hpp"
#include "support/stream_quality.hpp"

namespace kelvane {

// Sets the bit rate, VBV buffer and key-frame interval on "videoenc" (each only where the encoder has such a
// property) and the quality's raw-video caps on "d3d11_capsfilter" or "capsfilter", then logs the change.
// Fails with "No active pipeline" when no stream is live.
Status apply_stream_quality(const StreamQuality& quality);

}  // namespace kelvane
