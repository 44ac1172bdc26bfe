// The two branches a clip export builds when its decoder offers decoded pads: the 9:16 crop, the scale to
// 1080 x 1920, the optional watermark and H.264 for video; AAC for sound. Both end in the export's muxer.
#pragma once

#include <gst/gst.h>

#include <filesystem>
#include <optional>

#include "support/result.hpp"

namespace kelvane {

// What videocrop removes from each edge to leave a 9:16 window.
struct ExportCrop {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const ExportCrop&) const = default;
};

// The crop for a frame of the structure's "width" x "height" (1920 x 1080 where a field is missing or not an
// integer), the window placed at `crop_offset` (0 = left or top edge, 1 = right or bottom edge). The window is
// an even number of pixels wide (or high) and starts at an even offset.
ExportCrop compute_export_crop(const GstStructure* structure, float crop_offset);

// Builds queue → videoconvert → videocrop → videoscale → 1080x1920 → [watermark] → videoconvert → H.264 encoder
// → h264parse → `mux` inside `pipeline`, brings it to the pipeline's state and links `pad` to it.
// `crop_offset` is already clamped to 0..1.
Status link_export_video_branch(GstElement* pipeline, GstElement* mux, GstPad* pad, GstCaps* caps,
                                float crop_offset, const std::optional<std::filesystem::path>& watermark);

// Builds queue → audioconvert → audioresample → AAC encoder → aacparse → `mux` and links `pad` to it.
Status link_export_audio_branch(GstElement* pipeline, GstElement* mux, GstPad* pad);

}  // namespace kelvane
