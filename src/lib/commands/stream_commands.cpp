// start_stream, stop_stream and list_audio_inputs.
#include "commands/args.hpp"
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"
#include "gstreamer/audio_inputs.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/stream_pipeline.hpp"
#include "gstreamer/stream_stop.hpp"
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
  // A named work, not a temporary of the co_await expression: GCC 12 relocates such temporaries bitwise,
  // which breaks the short texts held inside the arguments.
  auto work = [args = std::move(decoded).value()]() -> Result<StreamStatus> { return start_stream_pipeline(args); };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> stop_stream_command(PageCall call) {
  auto joined = co_await Runtime::global().spawn_blocking([] { return stop_stream_telling_recording(); });
  if (!joined) {
    call.reply.reject(std::string(join_task_text) + joined.error());
    co_return;
  }
  // The stop itself never fails. Its answer is null, or the text of a recording that had failed on its way,
  // so that the page can tell the user the recording was cut short.
  const Status& recording = *joined;
  if (recording) call.reply.resolve(nullptr);
  else call.reply.resolve(recording.error());
}

Task<void> list_audio_inputs_command(PageCall call) {
  co_await answer_blocking(call.reply, task_join_error_text, []() -> Result<std::vector<AudioInputDevice>> {
    if (Status ready = init_gstreamer(); !ready) return make_error(ready.error());
    std::vector<AudioInputDevice> devices;
    for (AudioDeviceEntry& entry : enumerate_audio_inputs())
      devices.push_back(AudioInputDevice{std::move(entry.id), std::move(entry.name), entry.is_default});
    return devices;
  });
}

}  // namespace kelvane
