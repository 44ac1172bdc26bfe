// The asynchronous bodies of the 16 page commands. Each owns its call and answers it exactly once.
#pragma once

#include "bridge/page_call.hpp"
#include "runtime/runtime.hpp"

namespace kelvane {

// Starting and stopping the stream, and the microphone list.
Task<void> start_stream_command(PageCall call);
Task<void> stop_stream_command(PageCall call);
Task<void> list_audio_inputs_command(PageCall call);

// Live changes and preview.
Task<void> set_stream_quality_command(PageCall call);
Task<void> switch_source_command(PageCall call);
Task<void> set_mic_muted_command(PageCall call);
Task<void> get_preview_frame_command(PageCall call);

// Capture targets.
Task<void> list_windows_command(PageCall call);
Task<void> list_monitors_command(PageCall call);

// Recording and clip export.
Task<void> start_recording_command(PageCall call);
Task<void> stop_recording_command(PageCall call);
Task<void> list_recordings_command(PageCall call);
Task<void> export_clip_command(PageCall call);

// Sharing.
Task<void> autopost_submit_command(PageCall call);
Task<void> discord_set_streaming_command(PageCall call);
Task<void> discord_clear_command(PageCall call);

}  // namespace kelvane
