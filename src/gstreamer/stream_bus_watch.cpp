#include "gstreamer/stream_bus_watch.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "gstreamer/diagnostics.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/gst_setup.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

std::string optional_text(const gchar* text) {
  return text != nullptr ? debug_optional(std::string(text)) : "None";
}

// The message source's path string, or null when the message has no source.
GCharPtr source_path(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  return GCharPtr(source != nullptr ? gst_object_get_path_string(source) : nullptr);
}

// The pipeline the object belongs to: the object itself or its nearest ancestor that is a pipeline. The
// reference keeps it alive should a stop let go of it while this message is handled.
ElementRef owning_pipeline(GstObject* object) {
  GstObject* current = object != nullptr ? GST_OBJECT(gst_object_ref(object)) : nullptr;
  while (current != nullptr) {
    if (GST_IS_PIPELINE(current)) return ElementRef::adopt(GST_ELEMENT(current));
    GstObject* parent = gst_object_get_parent(current);
    gst_object_unref(current);
    current = parent;
  }
  return ElementRef();
}

bool is_request_pad(GstPad* pad) {
  GstPadTemplate* templ = GST_PAD_PAD_TEMPLATE(pad);
  return templ != nullptr && GST_PAD_TEMPLATE_PRESENCE(templ) == GST_PAD_REQUEST;
}

struct ErrorParts {
  std::string message;
  std::string debug;
};

ErrorParts parse_error_or_warning(GstMessage* message) {
  GError* raw_error = nullptr;
  gchar* raw_debug = nullptr;
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) gst_message_parse_error(message, &raw_error, &raw_debug);
  else gst_message_parse_warning(message, &raw_error, &raw_debug);
  ErrorPtr error(raw_error);
  GCharPtr debug(raw_debug);
  return {error ? error->message : "", optional_text(debug.get())};
}

// Elements of the recording branch carry this prefix. The recording reports its own failures to the page
// (a folder that cannot be written fails start_recording and the branch is taken out again), so they must
// not end the live stream's watch and with it the recovery from audio failures.
constexpr std::string_view recording_element_prefix = "rec_";

bool from_recording_branch(GstMessage* message) {
  GstObject* source = GST_MESSAGE_SRC(message);
  if (source == nullptr || GST_OBJECT_NAME(source) == nullptr) return false;
  return std::string_view(GST_OBJECT_NAME(source)).substr(0, recording_element_prefix.size()) ==
         recording_element_prefix;
}

// After an error: keep watching when an audio source failed and the audio chain was taken out, or when the
// error came from the recording branch; any other error ends the watch.
gboolean handle_error(GstMessage* message) {
  if (from_recording_branch(message)) return TRUE;
  GCharPtr path = source_path(message);
  if (!path) return FALSE;
  const std::string path_text = path.get();
  if (path_text.find("system_audio_src") == std::string::npos && path_text.find("mic_src") == std::string::npos)
    return FALSE;
  ElementRef pipeline = owning_pipeline(GST_MESSAGE_SRC(message));
  if (!pipeline) return FALSE;
  if (!disable_audio_chain(pipeline.get())) return FALSE;
  write_stderr_line("[GStreamer] Audio chain disabled after audio source error; video continues");
  return TRUE;
}

std::vector<ElementRef> find_elements(GstElement* pipeline, const auto& names) {
  std::vector<ElementRef> found;
  for (const char* name : names) {
    ElementRef element = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
    if (element) found.push_back(std::move(element));
  }
  return found;
}

void unlink_element_pad(GstElement* pipeline, const char* element_name, const char* pad_name) {
  ElementRef element = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), element_name));
  if (!element) return;
  PadRef pad = PadRef::adopt(gst_element_get_static_pad(element.get(), pad_name));
  if (pad) unlink_from_peer(pad.get());
}

void stop_and_remove(GstElement* pipeline, const std::vector<ElementRef>& elements) {
  for (const ElementRef& element : elements) gst_element_set_state(element.get(), GST_STATE_NULL);
  for (const ElementRef& element : elements) gst_bin_remove(GST_BIN(pipeline), element.get());
}

}  // namespace

gboolean on_stream_bus_message(GstBus*, GstMessage* message, gpointer) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      write_stdout_line("[GStreamer] End of stream");
      return FALSE;
    case GST_MESSAGE_ERROR: {
      ErrorParts parts = parse_error_or_warning(message);
      GCharPtr path = source_path(message);
      write_stderr_line("[GStreamer ERROR] from " + optional_text(path.get()) + ": " + parts.message + "\nDebug: " +
                        parts.debug);
      return handle_error(message);
    }
    case GST_MESSAGE_WARNING: {
      ErrorParts parts = parse_error_or_warning(message);
      GCharPtr path = source_path(message);
      write_stdout_line("[GStreamer WARNING] from " + optional_text(path.get()) + ": " + parts.message +
                        "\nDebug: " + parts.debug);
      return TRUE;
    }
    case GST_MESSAGE_STATE_CHANGED: {
      if (GST_MESSAGE_SRC(message) == nullptr || !GST_IS_PIPELINE(GST_MESSAGE_SRC(message))) return TRUE;
      GstState old_state = GST_STATE_VOID_PENDING;
      GstState new_state = GST_STATE_VOID_PENDING;
      gst_message_parse_state_changed(message, &old_state, &new_state, nullptr);
      write_stdout_line(std::string("[GStreamer] Pipeline state changed from ") + state_name(old_state) + " to " +
                        state_name(new_state));
      return TRUE;
    }
    case GST_MESSAGE_STREAM_STATUS:
      write_stdout_line("[GStreamer] Stream status message received");
      return TRUE;
    case GST_MESSAGE_LATENCY: {
      write_stdout_line("[GStreamer] Latency changed, recalculating...");
      ElementRef pipeline = owning_pipeline(GST_MESSAGE_SRC(message));
      if (pipeline) gst_bin_recalculate_latency(GST_BIN(pipeline.get()));
      return TRUE;
    }
    case GST_MESSAGE_QOS: {
      GCharPtr path = source_path(message);
      const GstStructure* structure = gst_message_get_structure(message);
      GCharPtr rendered(structure != nullptr ? gst_structure_to_string(structure) : nullptr);
      write_stderr_line("[QoS] from " + optional_text(path.get()) + ": " +
                        (rendered ? "Some(" + std::string(rendered.get()) + ")" : std::string("None")));
      return TRUE;
    }
    default:
      return TRUE;
  }
}

bool disable_audio_chain(GstElement* pipeline) {
  std::vector<ElementRef> found = find_elements(pipeline, AUDIO_CHAIN_ELEMENTS);
  if (found.empty()) return false;
  unlink_element_pad(pipeline, "rtpopuspay", "src");
  unlink_element_pad(pipeline, "audio_rtp_sink", "sink");
  unlink_element_pad(pipeline, "audio_rtcp_sink", "sink");
  unlink_element_pad(pipeline, "audio_rtcp_src", "src");
  stop_and_remove(pipeline, found);
  return true;
}

bool drop_mic_branch(GstElement* pipeline) {
  std::vector<ElementRef> found = find_elements(pipeline, MIC_BRANCH_ELEMENTS);
  if (found.empty()) return false;
  ElementRef valve = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), "mic_valve"));
  if (valve) {
    PadRef src = PadRef::adopt(gst_element_get_static_pad(valve.get(), "src"));
    PadRef peer = src ? PadRef::adopt(gst_pad_get_peer(src.get())) : PadRef();
    if (peer) {
      gst_pad_unlink(src.get(), peer.get());
      ElementRef mixer = ElementRef::adopt(gst_pad_get_parent_element(peer.get()));
      if (mixer && is_request_pad(peer.get())) gst_element_release_request_pad(mixer.get(), peer.get());
    }
  }
  stop_and_remove(pipeline, found);
  return true;
}

void unlink_from_peer(GstPad* pad) {
  PadRef peer = PadRef::adopt(gst_pad_get_peer(pad));
  if (!peer) return;
  if (GST_PAD_IS_SRC(pad)) gst_pad_unlink(pad, peer.get());
  else gst_pad_unlink(peer.get(), pad);
  // Only a request pad can be released; a sometimes pad goes with the request pad that made it.
  ElementRef owner = ElementRef::adopt(gst_pad_get_parent_element(peer.get()));
  if (owner && is_request_pad(peer.get())) gst_element_release_request_pad(owner.get(), peer.get());
}

}  // namespace kelvane
