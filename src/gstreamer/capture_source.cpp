/*
 * Makes the screen source, points it at a window or monitor, and links the chain that carries its
 * frames to the encoder. The factory that make_screen_source ends up with decides the rest:
 * configure_screen_source chooses the properties by it, and build_video_convert_chain the
 * converters. Direct3D 11 frames stay in GPU memory, Direct3D 12 frames are first downloaded, and
 * the other sources go straight to the ordinary converters.
 */
#include "gstreamer/capture_source.hpp"

#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/element_props.hpp"
#include "windows_capture/monitor_list.hpp"

namespace kelvane {

namespace {

// A handle of 0 counts as no window, so the capture falls to a monitor.
bool is_window(std::optional<std::uint64_t> window_handle) { return window_handle && *window_handle != 0; }

bool add_to(GstElement* pipeline, GstElement* element) { return gst_bin_add(GST_BIN(pipeline), element) != FALSE; }

}  // namespace

// A window request has no fallback, since configure_screen_source passes a window handle to the
// Direct3D 11 element alone; another source would show a whole monitor instead.
Result<ElementRef> make_screen_source(std::optional<std::uint64_t> window_handle) {
  if (is_window(window_handle)) {
    ElementRef source = make_element(d3d11_capture_factory, d3d11_capture_factory);
    if (!source) return make_error("d3d11screencapturesrc unavailable \xE2\x80\x94 required for window capture");
    return source;
  }
  if (ElementRef source = make_element(d3d11_capture_factory, d3d11_capture_factory)) return source;
  write_stdout_line("d3d11screencapturesrc not available, trying d3d12...");
  if (ElementRef source = make_element(d3d12_capture_factory, d3d12_capture_factory)) return source;
  write_stdout_line("d3d12screencapturesrc not available, trying alternative sources...");
  if (ElementRef source = make_element(dx9_capture_factory, dx9_capture_factory)) return source;
  write_stdout_line("Using videotestsrc as fallback");
  if (ElementRef source = make_element(test_pattern_factory, test_pattern_factory)) return source;
  return make_error("Failed to create any video source element");
}

void configure_screen_source(GstElement* source, std::optional<std::uint64_t> window_handle,
                             std::optional<std::uint32_t> monitor_index) {
  // The page names a monitor by its place in the sorted monitor list, the capture elements by the system's
  // own index; a place the list does not have goes through unchanged, for the element to refuse. The elements
  // read "monitor-index" as a signed 32-bit value.
  const std::uint32_t position = monitor_index.value_or(0);
  // With no index given, place 0 is looked up. If place 1 has system index 2, the element gets 2;
  // if the list has no place 1, it gets 1.
  const auto monitor = static_cast<std::int32_t>(monitor_system_index(position).value_or(position));
  const std::string factory = factory_name(source);
  if (factory == dx9_capture_factory || factory == d3d12_capture_factory) {
    set_bool(source, "show-cursor", true);
    set_int(source, "monitor-index", monitor);
  } else if (factory == d3d11_capture_factory) {
    set_bool(source, "show-cursor", true);
    // Windows Graphics Capture can capture a single window, which desktop duplication cannot.
    set_nick(source, "capture-api", "wgc");
    // The window wins when both a window and a monitor are given; the monitor index is then not
    // set.
    if (is_window(window_handle)) set_uint64(source, "window-handle", *window_handle);
    else set_int(source, "monitor-index", monitor);
  } else if (factory == test_pattern_factory) {
    set_nick(source, "pattern", "smpte");
    // A live source produces frames at the pace of the clock, as a screen capture does, instead of
    // as fast as they are taken.
    set_bool(source, "is-live", true);
  }
}

// Elements must share a parent before they can be linked, so each path adds its converters first.
// On failure nothing already added is taken out again, and the caller is left with a partly built
// pipeline.
Status build_video_convert_chain(GstElement* pipeline, const std::string& source_factory,
                                 const StreamQuality& quality, const VideoChainElements& e) {
  if (source_factory == d3d11_capture_factory) {
    // Zero-copy: frames stay in Direct3D 11 memory up to the encoder.
    ElementRef convert = make_element("d3d11convert", "d3d11convert");
    if (!convert) return make_error("d3d11convert unavailable \xE2\x80\x94 required for d3d11 zero-copy path");
    ElementRef d3d11_caps = make_element("capsfilter", "d3d11_capsfilter");
    if (!d3d11_caps) return make_error("Failed to create d3d11 capsfilter element");
    // Caps without the memory feature mean system memory, which would not describe the frames on
    // this path. The converters passed in `e` are neither added nor linked here.
    set_caps(d3d11_caps.get(), raw_video_caps(quality, true).get());
    if (!add_to(pipeline, convert.get()) || !add_to(pipeline, d3d11_caps.get()))
      return make_error("Failed to add d3d11 zero-copy elements to pipeline");
    Status linked = link_chain({e.queue_main, convert.get(), d3d11_caps.get(), e.videoenc, e.h264_capsfilter});
    if (!linked) return make_error("Failed to link d3d11 zero-copy chain: " + linked.error());
    return Status();
  }

  // Both remaining paths use the caller's converters. No caps are set on e.capsfilter here, so it
  // limits the frames only by what the caller gave it.
  if (!add_to(pipeline, e.videoconvert) || !add_to(pipeline, e.videoscale) || !add_to(pipeline, e.capsfilter))
    return make_error("Failed to add convert/scale/capsfilter to pipeline");

  if (source_factory == d3d12_capture_factory) {
    // videoconvert and videoscale work on system memory, so the frames have to leave Direct3D 12
    // memory before them.
    ElementRef download = make_element("d3d12download");
    if (!download) return make_error("d3d12screencapturesrc requires the d3d12download element");
    if (!add_to(pipeline, download.get())) return make_error("Failed to add d3d12download to pipeline");
    Status linked = link_chain(
        {e.queue_main, download.get(), e.videoconvert, e.videoscale, e.capsfilter, e.videoenc, e.h264_capsfilter});
    if (!linked) return make_error("Failed to link video elements with d3d12download: " + linked.error());
    return Status();
  }

  Status linked = link_chain({e.queue_main, e.videoconvert, e.videoscale, e.capsfilter, e.videoenc, e.h264_capsfilter});
  if (!linked) return make_error("Failed to link video elements: " + linked.error());
  return Status();
}

// For 1280x720 at 30 frames the caps read NV12, width 1280, height 720, framerate 30/1. The caps
// take ownership of the structure and of the features, so neither is freed here.
CapsPtr raw_video_caps(const StreamQuality& quality, bool d3d11_memory) {
  GstStructure* structure = gst_structure_new("video/x-raw", "format", G_TYPE_STRING, "NV12", "width", G_TYPE_INT,
                                              quality.width, "height", G_TYPE_INT, quality.height, "framerate",
                                              GST_TYPE_FRACTION, quality.fps, 1, nullptr);
  CapsPtr caps(gst_caps_new_full(structure, nullptr));
  if (d3d11_memory) gst_caps_set_features(caps.get(), 0, gst_caps_features_new("memory:D3D11Memory", nullptr));
  return caps;
}

}  // namespace kelvane
