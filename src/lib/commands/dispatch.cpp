#include "commands/dispatch.hpp"

#include <array>

#include "commands/command_bodies.hpp"
#include "runtime/runtime.hpp"

namespace kelvane {

namespace {

using CommandBody = Task<void> (*)(PageCall);

struct Command {
  std::string_view name;
  CommandBody body;
};

constexpr std::array<Command, 16> commands = {{
    {"start_stream", &start_stream_command},
    {"stop_stream", &stop_stream_command},
    {"set_stream_quality", &set_stream_quality_command},
    {"switch_source", &switch_source_command},
    {"set_mic_muted", &set_mic_muted_command},
    {"get_preview_frame", &get_preview_frame_command},
    {"list_windows", &list_windows_command},
    {"list_monitors", &list_monitors_command},
    {"list_audio_inputs", &list_audio_inputs_command},
    {"start_recording", &start_recording_command},
    {"stop_recording", &stop_recording_command},
    {"list_recordings", &list_recordings_command},
    {"export_clip", &export_clip_command},
    {"autopost_submit", &autopost_submit_command},
    {"discord_set_streaming", &discord_set_streaming_command},
    {"discord_clear", &discord_clear_command},
}};

// The shortest names ("stop_stream", "export_clip") and the longest ("discord_set_streaming").
constexpr std::size_t shortest_name = 11;
constexpr std::size_t longest_name = 21;

CommandBody find_command(std::string_view name) {
  if (name.size() < shortest_name || name.size() > longest_name) return nullptr;
  for (const Command& command : commands)
    if (command.name == name) return command.body;
  return nullptr;
}

}  // namespace

bool dispatch_command(PageCall& call) {
  CommandBody body = find_command(call.name);
  if (body == nullptr) return false;
  Runtime::global().spawn_detached(body(std::move(call)));
  return true;
}

}  // namespace kelvane
