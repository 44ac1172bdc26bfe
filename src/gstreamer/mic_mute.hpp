// Muting the live stream's microphone.
#pragma once

namespace kelvane {

// Sets the "drop" of "mic_valve" to `muted` when a stream with a microphone is live; otherwise does nothing.
void apply_mic_mute(bool muted);

}  // namespace kelvane
