// Changing the raw-video caps of the system-memory chain (videoconvert ! videoscale ! capsfilter) while the
// stream runs.
//
// Neither converter can make a new frame rate: when the filter asks for one, every frame that is already on its
// way at the old rate fails to negotiate and stops the video. So the new caps are set on the chain's own
// streaming thread, between two frames, and from the first change on a gate at the chain's entry keeps out
// whatever comes at another rate than the filter's (frames and their caps) until the source has renegotiated.
// Such frames could only have failed; frames at the filter's rate, whatever their size, pass untouched.
#pragma once

#include <gst/gst.h>

#include "gstreamer/gst_ptr.hpp"

namespace kelvane {

// How long a change waits for a frame to carry it before it is set from the calling thread. The chain only
// idles that long when no frame flows at all, and then no frame can be caught between the two converters.
inline constexpr GstClockTime converter_caps_handover_wait = GST_SECOND;

// Sets `caps` on `capsfilter`, the filter behind the pipeline's "videoconvert". Returns once the filter has
// them. Without a "videoconvert" in the pipeline the caps are set directly.
void change_converter_chain_caps(GstElement* pipeline, GstElement* capsfilter, CapsPtr caps);

}  // namespace kelvane
