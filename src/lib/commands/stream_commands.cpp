// start_stream, stop_stream and list_audio_inputs.
#include "commands/args.hpp"
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"
#include "support/stream_start_args.hpp"

namespace kelvane {

namespace {

Result<StreamStartArgs> decode_stream_start_args(const PageCall& call) {
  StreamStartArgs out;
  ArgumentReader reader(call);
  reader.required("videoHost", out.video_host)
      .required("videoRtpPort", out.video_rtp_port)
      .required("videoRtcpPort", out.video_rtcp_port)
      .required("audioHost", out.audio_host)
      .required("audioRtpPort", out.audio_rtp_port)
      .required("audioRtcpPort", out.audio_rtcp_port)
      .optional("windowHandle", out.window_handle)
      .optional("processPid", out.process_pid)
      .optional("monitorIndex", out.monitor_index)
      .optional_flag("micEnabled", out.mic_enabled)
      .optional("micDeviceId", out.mic_device_id)
      .optional_flag("micInitiallyMuted", out.mic_initially_muted)
      .required("quality", out.quality);
  return std::move(reader).finish(std::move(out));
}

}  // namespace

Task<void> start_stream_command(PageCall call) {
  auto decoded = decode_stream_start_args(call);
  if (reject_if_failed(call, decoded)) co_return;
  co_await answer_blocking(call.reply, join_task_text,
                           [args = std::move(decoded).value()]() mutable -> Status {
                             return make_error(not_available_text);
                           });
}

Task<void> stop_stream_command(PageCall call) {
  co_await answer_blocking(call.reply, join_task_text, []() -> Status { return make_error(not_available_text); });
}

Task<void> list_audio_inputs_command(PageCall call) {
  co_await answer_blocking(call.reply, task_join_error_text,
                           []() -> Status { return make_error(not_available_text); });
}

}  // namespace kelvane
