// Pointing the running stream's screen source at another window or monitor.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>

#include "support/result.hpp"

namespace kelvane {

// How long the switch waits for the source's pad to block before it takes the source down all the same.
inline constexpr auto source_block_wait_seconds = 5;

// Blocks the source's "src" pad, takes the source to NULL, re-targets it (a window when `window_handle` is
// present and not 0, else the monitor), brings it back to its parent's state and unblocks the pad. Every
// switch that got its block probe installed logs its outcome; the refusals before that log nothing.
Status switch_capture_source(std::optional<std::uint64_t> window_handle, std::optional<std::uint32_t> monitor_index);

// The blocking probe of the switch: tells the waiting switch, once, that the pad is blocked; keeps it blocked
// until the probe is removed. `user_data` is the switch's notification (see capture_source_switch.cpp).
GstPadProbeReturn source_block_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user_data);

}  // namespace kelvane
