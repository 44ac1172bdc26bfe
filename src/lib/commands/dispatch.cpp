#include "commands/dispatch.hpp"

#include <array>
#include <exception>
#include <memory>
#include <string>

#include "commands/command_bodies.hpp"
#include "commands/command_body.hpp"
#include "support/panic.hpp"

namespace kelvane {

namespace {

struct Command {
  std::string_view name;
  CommandBody body;
  // How a panic of the command's task is answered (the preview read, which has no blocking work, answers
  // as the stream's commands do).
  std::string_view join_text;
};

constexpr std::array<Command, 16> commands = {{
    {"start_stream", &start_stream_command, join_task_text},
    {"stop_stream", &stop_stream_command, join_task_text},
    {"set_stream_quality", &set_stream_quality_command, join_task_text},
    {"switch_source", &switch_source_command, join_task_text},
    {"set_mic_muted", &set_mic_muted_command, join_task_text},
    {"get_preview_frame", &get_preview_frame_command, join_task_text},
    {"list_windows", &list_windows_command, task_join_error_text},
    {"list_monitors", &list_monitors_command, task_join_error_text},
    {"list_audio_inputs", &list_audio_inputs_command, task_join_error_text},
    {"start_recording", &start_recording_command, join_task_text},
    {"stop_recording", &stop_recording_command, join_task_text},
    {"list_recordings", &list_recordings_command, join_task_text},
    {"export_clip", &export_clip_command, join_export_task_text},
    {"autopost_submit", &autopost_submit_command, join_read_task_text},
    {"discord_set_streaming", &discord_set_streaming_command, join_task_text},
    {"discord_clear", &discord_clear_command, join_task_text},
}};

// The shortest names ("stop_stream", "export_clip") and the longest ("discord_set_streaming").
constexpr std::size_t shortest_name = 11;
constexpr std::size_t longest_name = 21;

const Command* find_command(std::string_view name) {
  if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
  for (const Command& command : commands)
    if (command.name == name) return &command;
  return nullptr;
}

Task<void> answer_once(CommandBody body, PageCall call, std::string_view join_text) {
  // The body answers through a handle that passes its answer on; this one stays here for a body that fails
  // before it could answer.
  auto reply = std::make_shared<ReplyHandle>(std::move(call.reply));
  call.reply = ReplyHandle([reply](bool ok, nlohmann::ordered_json value) { reply->settle(ok, std::move(value)); });
  // A named task, not a temporary of the co_await expression: GCC 12 relocates such temporaries bitwise,
  // which breaks the short texts of the call that the argument temporary held.
  std::exception_ptr failure;
  try {
    Task<void> running = body(std::move(call));
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !reply->answered())
    reply->reject(std::string(join_text) + describe_panicked_task(Runtime::global().next_task_id(), failure));
}

}  // namespace

void start_command_body(CommandBody body, PageCall call, std::string_view join_text) {
  Runtime::global().spawn_detached(answer_once(body, std::move(call), join_text));
}

bool dispatch_command(PageCall& call) {
  const Command* command = find_command(call.name);
  if (command == nullptr) return false;
  start_command_body(command->body, std::move(call), command->join_text);
  return true;
}

}  // namespace kelvane
