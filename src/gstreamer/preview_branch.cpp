#include "gstreamer/preview_branch.hpp"

namespace kelvane {

void attach_preview_branch(GstElement* pipeline, GstElement* video_tee, const std::string& source_factory) {
  // The branch itself arrives with the live-changes work; until then the stream runs without a preview.
  (void)pipeline;
  (void)video_tee;
  (void)source_factory;
}

}  // namespace kelvane
