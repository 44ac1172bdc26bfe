// The preview branch of the live pipeline: JPEG frames of the captured picture for the page.
#pragma once

#include <gst/gst.h>

#include <string>

namespace kelvane {

// Hangs the preview branch off "video_tee". Never fails the build: a branch that cannot be made or linked
// leaves the stream without a preview.
void attach_preview_branch(GstElement* pipeline, GstElement* video_tee, const std::string& source_factory);

}  // namespace kelvane
