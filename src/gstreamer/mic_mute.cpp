#include "gstreamer/mic_mute.hpp"

#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_ptr.hpp"
#include "gstreamer/stream_state.hpp"

namespace kelvane {

void apply_mic_mute(bool muted) {
  // Held for the look-up and the change, so a stream being built or stopped is never half seen.
  auto state = stream_state().lock_or_panic();
  if (!state->pipeline) return;
  ElementRef valve = ElementRef::adopt(gst_bin_get_by_name(GST_BIN(state->pipeline.get()), "mic_valve"));
  if (valve) set_bool(valve.get(), "drop", muted);
}

}  // namespace kelvane
