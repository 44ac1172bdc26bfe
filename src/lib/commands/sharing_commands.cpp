// autopost_submit, discord_set_streaming and discord_clear.
#include "commands/args.hpp"
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"

namespace kelvane {

namespace {

struct AutopostArgs {
  std::string token;
  std::string file_path;
  std::string title;
  std::optional<std::string> description;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> privacy;
  std::optional<std::vector<std::string>> services;
  std::optional<std::string> publish_at;
};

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
  call.reply.reject(not_available_text);
}

Task<void> discord_set_streaming_command(PageCall call) {
  auto producer_id = CommandArgs(call).required<std::string>("producerId");
  if (reject_if_failed(call, producer_id)) co_return;
  co_await answer_blocking(call.reply, join_task_text,
                           [producer_id = *producer_id]() -> Status { return make_error(not_available_text); });
}

Task<void> discord_clear_command(PageCall call) {
  co_await answer_blocking(call.reply, join_task_text, []() -> Status { return make_error(not_available_text); });
}

}  // namespace kelvane
