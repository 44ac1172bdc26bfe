// Cutting a 9:16 clip out of a video file into a new MP4 file, with progress events for the page.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/clip_progress.hpp"
#include "support/result.hpp"

namespace kelvane {

// Decodes `input`, takes the range `start_secs`..`end_secs`, crops it to 9:16 at `crop_offset` (clamped to
// 0..1), scales it to 1080 x 1920 with the optional watermark, encodes H.264 and AAC and writes `output`.
// Emits progress 0 once playing, a fraction every 200 ms while the position is known, and 1 at the end.
// Blocks until the clip is written or has failed.
Status run_clip_export(const std::string& input, const std::string& output, double start_secs, double end_secs,
                       float crop_offset, const std::optional<std::filesystem::path>& watermark,
                       const ClipProgressEmitter& emitter);

// The progress at `position_ns` of the source for a clip from `start_secs` to `end_secs`: a fraction
// clamped to 0..1 (a range under 1 ms counts as 1 ms).
float clip_export_progress(std::int64_t position_ns, double start_secs, double end_secs);

}  // namespace kelvane
