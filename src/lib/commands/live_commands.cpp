// set_stream_quality, switch_source, set_mic_muted and get_preview_frame.
#include "commands/args.hpp"
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"
#include "gstreamer/capture_source_switch.hpp"
#include "gstreamer/mic_mute.hpp"
#include "gstreamer/preview_frame_slot.hpp"
#include "gstreamer/stream_quality_change.hpp"

namespace kelvane {

// Each work is a named variable: a lambda temporary inside a co_await expression loses its captures to a bug
// of this compiler (GCC 12).

Task<void> set_stream_quality_command(PageCall call) {
  auto quality = CommandArgs(call).required<StreamQuality>("quality");
  if (reject_if_failed(call, quality)) co_return;
  auto work = [quality = *quality]() -> Status { return apply_stream_quality(quality); };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> switch_source_command(PageCall call) {
  CommandArgs args(call);
  auto window_handle = args.optional<std::uint64_t>("windowHandle");
  if (reject_if_failed(call, window_handle)) co_return;
  auto monitor_index = args.optional<std::uint32_t>("monitorIndex");
  if (reject_if_failed(call, monitor_index)) co_return;
  auto work = [window_handle = *window_handle, monitor_index = *monitor_index]() -> Status {
    return switch_capture_source(window_handle, monitor_index);
  };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> set_mic_muted_command(PageCall call) {
  auto muted = CommandArgs(call).required<bool>("muted");
  if (reject_if_failed(call, muted)) co_return;
  auto work = [muted = *muted]() -> Status {
    apply_mic_mute(muted);
    return Status();
  };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> get_preview_frame_command(PageCall call) {
  // Read on the asynchronous worker itself: the page polls this every 66 ms and it must never queue
  // behind media work on the blocking pool. The read only copies a short text and always succeeds.
  call.reply.resolve(latest_preview_frame());
  co_return;
}

}  // namespace kelvane
