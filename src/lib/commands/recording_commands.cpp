// start_recording, stop_recording, list_recordings and export_clip.
#include "commands/args.hpp"
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"
#include "commands/watermark_lookup.hpp"
#include "gstreamer/clip_export.hpp"
#include "gstreamer/recording_branch.hpp"
#include "gstreamer/recordings_list.hpp"
#include "support/clip_progress.hpp"

namespace kelvane {

namespace {

// The numbers and the flag start with set values because a failed read leaves its own field and
// all later ones unwritten.
struct ClipExportArgs {
  std::string clip_id;
  std::string input;
  std::string output;
  double start_secs = 0.0;
  double end_secs = 0.0;
  float crop_offset = 0.0f;
  bool watermark = false;
};

// Decodes in the order of the chain and stops at the first failure: with "input" missing and
// "startSecs" a text, the page is told about "input" alone.
Result<ClipExportArgs> decode_clip_export_args(const PageCall& call) {
  ClipExportArgs out;
  ArgumentReader reader(call);
  reader.required("clipId", out.clip_id)
      .required("input", out.input)
      .required("output", out.output)
      .required("startSecs", out.start_secs)
      .required("endSecs", out.end_secs)
      .required("cropOffset", out.crop_offset)
      .required("watermark", out.watermark);
  // The reads above wrote into the record by reference, so it may be moved only here; after a
  // failure it is dropped and the error is returned.
  return std::move(reader).finish(std::move(out));
}

}  // namespace

Task<void> start_recording_command(PageCall call) {
  CommandArgs args(call);
  auto path = args.required<std::string>("path");
  if (reject_if_failed(call, path)) co_return;
  auto watermark = args.required<bool>("watermark");
  if (reject_if_failed(call, watermark)) co_return;
  std::optional<std::filesystem::path> watermark_file;
  // Stays empty both when the page wants no watermark and when the file is not found, so a missing
  // image does not reject the call.
  if (*watermark) watermark_file = find_watermark_file(*call.app, WatermarkUser::recording);
  // Named, not a temporary of the co_await expression: GCC 12 relocates such temporaries bitwise, which breaks
  // the texts captured inside them.
  auto work = [path = *path, watermark_file]() -> Status { return start_recording_branch(path, watermark_file); };
  // The reply is passed by reference into the call held by this coroutine, which stays suspended
  // here until the answer is given.
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> stop_recording_command(PageCall call) {
  auto work = []() -> Status { return stop_recording_branch(); };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

// The work leaves its return type to be deduced, and answer_work picks the form of the answer from
// that type at compile time.
Task<void> list_recordings_command(PageCall call) {
  auto dir = CommandArgs(call).required<std::string>("dir");
  if (reject_if_failed(call, dir)) co_return;
  // A named work, not a temporary of the co_await expression: GCC 12 relocates such temporaries bitwise,
  // which breaks the short texts held inside them.
  auto work = [dir = *dir]() { return scan_recordings(dir); };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> export_clip_command(PageCall call) {
  auto decoded = decode_clip_export_args(call);
  if (reject_if_failed(call, decoded)) co_return;
  ClipExportArgs args = std::move(decoded).value();
  std::optional<std::filesystem::path> watermark_file;
  if (args.watermark) watermark_file = find_watermark_file(*call.app, WatermarkUser::clip_export);
  // Must be built before the next statement moves the arguments into the work, or the clip id
  // would be read from a moved-from record.
  ClipProgressEmitter emitter{call.app, args.clip_id};
  auto work = [args = std::move(args), watermark_file, emitter = std::move(emitter)]() -> Status {
    return run_clip_export(args.input, args.output, args.start_secs, args.end_secs, args.crop_offset,
                           watermark_file, emitter);
  };
  co_await answer_blocking(call.reply, join_export_task_text, std::move(work));
}

}  // namespace kelvane
