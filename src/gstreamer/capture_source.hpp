// The screen-capture source of the live stream and the chain that brings its frames to the encoder.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gstreamer/gst_ptr.hpp"
#include "support/result.hpp"
#include "support/stream_quality.hpp"

namespace kelvane {

inline constexpr const char* d3d11_capture_factory = "d3d11screencapturesrc";
inline constexpr const char* d3d12_capture_factory = "d3d12screencapturesrc";
inline constexpr const char* dx9_capture_factory = "dx9screencapsrc";
inline constexpr const char* test_pattern_factory = "videotestsrc";

// Makes the screen source, named after its factory. A window can only be captured by the Direct3D 11
// element; a monitor falls back through Direct3D 12, DirectX 9 and last a live test pattern.
Result<ElementRef> make_screen_source(std::optional<std::uint64_t> window_handle);

// Points the source at the window (a handle other than 0) or the monitor, by the source's factory.
void configure_screen_source(GstElement* source, std::optional<std::uint64_t> window_handle,
                             std::optional<std::uint32_t> monitor_index);

// The elements between "queue_main" and "h264_capsfilter" that the build has made. The first, `videoenc`
// and `h264_capsfilter` are in the pipeline already; the three converters are not.
struct VideoChainElements {
  GstElement* queue_main;
  GstElement* videoconvert;
  GstElement* videoscale;
  GstElement* capsfilter;
  GstElement* videoenc;
  GstElement* h264_capsfilter;
};

// Adds what the source's path needs and links "queue_main" through to "h264_capsfilter".
Status build_video_convert_chain(GstElement* pipeline, const std::string& source_factory,
                                 const StreamQuality& quality, const VideoChainElements& elements);

// video/x-raw, NV12, the quality's size and frame rate; with the feature, restricted to Direct3D 11 memory.
CapsPtr raw_video_caps(const StreamQuality& quality, bool d3d11_memory);

}  // namespace kelvane
