#include "gstreamer/capture_source_switch.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "gstreamer/capture_source.hpp"
#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/stream_state.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

// The sending end of the one-shot notification; the probe takes it out on its first call. The receiving end
// may be gone by then (the switch gave up waiting): sending is harmless all the same and never waits.
struct BlockNotice {
  std::mutex mutex;
  std::optional<std::promise<void>> sender;
};

bool is_window(std::optional<std::uint64_t> window_handle) { return window_handle && *window_handle != 0; }

std::string optional_number(const std::optional<std::uint64_t>& value) {
  return debug_optional_raw(value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
}

std::string result_debug_form(const Status& result) {
  if (result) return "Ok(())";
  return "Err(" + string_literal(result.error()) + ")";
}

// Steps 7 and 8 of a switch: the source is blocked (or idle) and comes down, is re-targeted and brought back.
Status retarget_source(GstElement* source, std::optional<std::uint64_t> window_handle,
                       std::optional<std::uint32_t> monitor_index) {
  if (gst_element_set_state(source, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE)
    return make_error("Failed to set source to NULL: StateChangeError");
  // The source was made for its first target, and a window handle it still holds would win over the monitor
  // index: a switch to a monitor clears it first.
  if (!is_window(window_handle) && has_property(source, "window-handle")) set_uint64(source, "window-handle", 0);
  configure_screen_source(source, window_handle, monitor_index);
  if (!gst_element_sync_state_with_parent(source)) {
    GCharPtr name(gst_element_get_name(source));
    return make_error("Failed to bring source back to PLAYING: SyncStateError { message: " +
                      string_literal("Failed to sync state with parent") + ", element: " + string_literal(name.get()) +
                      " }");
  }
  return Status();
}

}  // namespace

GstPadProbeReturn source_block_probe(GstPad*, GstPadProbeInfo*, gpointer user_data) {
  auto& notice = **static_cast<std::shared_ptr<BlockNotice>*>(user_data);
  std::optional<std::promise<void>> sender;
  {
    std::lock_guard<std::mutex> hold(notice.mutex);
    sender.swap(notice.sender);
  }
  if (sender) sender->set_value();
  return GST_PAD_PROBE_OK;
}

Status switch_capture_source(std::optional<std::uint64_t> window_handle, std::optional<std::uint32_t> monitor_index) {
  ElementRef pipeline;
  std::string source_factory;
  {
    auto state = stream_state().lock_or_panic();
    if (!state->pipeline) return make_error("No active pipeline");
    pipeline = state->pipeline;
    source_factory = state->source_factory;
  }

  if (is_window(window_handle) && source_factory != d3d11_capture_factory)
    return make_error("Window capture isn't supported by the active source (" + source_factory +
                      "); only full-monitor capture is available");
  ElementRef source = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), source_factory.c_str()));
  if (!source) return make_error("Source element '" + source_factory + "' not found in pipeline");
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(source.get(), "src"));
  if (!pad) return make_error("Source element has no src pad");

  auto notice = std::make_shared<BlockNotice>();
  std::future<void> blocked = notice->sender.emplace().get_future();
  const gulong probe = gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, source_block_probe, new std::shared_ptr<BlockNotice>(notice),
      [](gpointer data) { delete static_cast<std::shared_ptr<BlockNotice>*>(data); });
  if (probe == 0) return make_error("Failed to install block probe on source pad");

  // A source that sends nothing within the wait is switched all the same.
  (void)blocked.wait_for(std::chrono::seconds(source_block_wait_seconds));
  const Status result = retarget_source(source.get(), window_handle, monitor_index);
  gst_pad_remove_probe(pad.get(), probe);

  write_stdout_line("[GStreamer] switch_source(window_handle=" + optional_number(window_handle) +
                    ", monitor_index=" +
                    optional_number(monitor_index ? std::optional<std::uint64_t>(*monitor_index) : std::nullopt) +
                    ") -> " + result_debug_form(result));
  return result;
}

}  // namespace kelvane
