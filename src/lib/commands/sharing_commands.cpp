// autopost_submit, discord_set_streaming and discord_clear.
#include "commands/args.hpp"
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"
#include "sharing/autopost.hpp"
#include "sharing/discord_presence.hpp"

namespace kelvane {

namespace {

Result<AutopostArgs> decode_autopost_args(const PageCall& call) {
  AutopostArgs out;
  ArgumentReader reader(call);
  reader.required("token", out.token)
      .required("filePath", out.file_path)
      .required("title", out.title)
      .optional("description", out.description)
      .optional("tags", out.tags)
      .optional("privacy", out.privacy)
      .optional("services", out.services)
      .optional("publishAt", out.publish_at);
  return std::move(reader).finish(std::move(out));
}

}  // namespace

Task<void> autopost_submit_command(PageCall call) {
  auto decoded = decode_autopost_args(call);
  if (reject_if_failed(call, decoded)) co_return;
  // The upload itself runs here, on the asynchronous worker; only the file read goes to the blocking pool.
  Result<AutopostResult> outcome = co_await submit_autopost(std::move(decoded).value());
  answer(call.reply, outcome);
}

Task<void> discord_set_streaming_command(PageCall call) {
  auto producer_id = CommandArgs(call).required<std::string>("producerId");
  if (reject_if_failed(call, producer_id)) co_return;
  // The work is a named variable: a lambda temporary that lives across the co_await loses its captures to a
  // bug of this compiler.
  auto work = [producer_id = std::move(producer_id).value()]() -> Status { return set_stream_presence(producer_id); };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

Task<void> discord_clear_command(PageCall call) {
  auto work = []() -> Status { return clear_stream_presence(); };
  co_await answer_blocking(call.reply, join_task_text, std::move(work));
}

}  // namespace kelvane
