/*
 * Parses launch text into a pipeline and publishes it, with the source factory's name, in the
 * shared stream state. Teardown goes through stop_stream_pipeline, which is given no pipeline, so
 * a second instance alive at the same time would replace the first one's entry.
 */
#include "installed_pipeline.hpp"

#include <stdexcept>

#include "gstreamer/stream_state.hpp"
#include "gstreamer/stream_stop.hpp"

namespace kelvane::testing {

InstalledPipeline::InstalledPipeline(const std::string& description, const std::string& source_factory) {
  GError* error = nullptr;
  GstElement* made = gst_parse_launch(description.c_str(), &error);
  if (error != nullptr) {
    std::string message = error->message;
    g_error_free(error);
    // A parse can report an error and still return a partly built element.
    if (made != nullptr) gst_object_unref(made);
    throw std::runtime_error("test pipeline: " + message);
  }
  pipeline_ = ElementRef::borrow(made);
  if (!GST_IS_PIPELINE(made)) {
    // One element alone comes back bare.
    pipeline_ = ElementRef::borrow(gst_pipeline_new(nullptr));
    gst_bin_add(GST_BIN(pipeline_.get()), made);
  }
  auto state = stream_state().lock_or_panic();
  state->pipeline = pipeline_;
  state->source_factory = source_factory;
}

InstalledPipeline::~InstalledPipeline() { stop_stream_pipeline(); }

ElementRef InstalledPipeline::element(const char* name) const {
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline_.get()), name));
}

bool InstalledPipeline::play() {
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) return false;
  // Only FAILURE gives false: a change still under way after 5 s, or a live source's NO_PREROLL,
  // counts as playing.
  return gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND) != GST_STATE_CHANGE_FAILURE;
}

}  // namespace kelvane::testing
