// The preview branch of the live pipeline: JPEG frames of the captured picture for the page.
#pragma once

#include <gst/gst.h>

#include <string>

namespace kelvane {

// Hangs the preview branch off "video_tee": queue, download (Direct3D sources), convert, scale, rate, caps
// (1920x1080 at 15/1), JPEG, fake sink. Never fails the build: a branch that cannot be made or linked leaves
// the stream without a preview and says so on standard error.
void attach_preview_branch(GstElement* pipeline, GstElement* video_tee, const std::string& source_factory);

// Buffer probe on the JPEG encoder's "src" pad: stores each frame, Base64-encoded, in the preview slot.
GstPadProbeReturn preview_frame_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);

}  // namespace kelvane
