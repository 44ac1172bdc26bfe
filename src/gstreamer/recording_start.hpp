// Where a recording's picture begins: at a key frame within the recording.
#pragma once

#include <gst/gst.h>

namespace kelvane {

// Watches the buffers leaving a recording's H.264 parser (`parsed`, its source pad) until a key frame shown at or
// after the recording's start has passed: what comes before it is dropped, and the encoder upstream is asked for a
// key frame at once (again after each key frame that still came too early). From then on each picture is decoded
// at its showing time.
void begin_at_a_key_frame(GstPad* parsed);

}  // namespace kelvane
