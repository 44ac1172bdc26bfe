// list_windows and list_monitors. Neither reads any argument.
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"
#include "windows_capture/monitor_list.hpp"
#include "windows_capture/window_list.hpp"

namespace kelvane {

// The lambda can stand inside the co_await expression because it captures nothing; a work with
// captures has to be a named variable, as in the other commands.
Task<void> list_windows_command(PageCall call) {
  co_await answer_blocking(call.reply, task_join_error_text, [] { return enumerate_windows(); });
}

Task<void> list_monitors_command(PageCall call) {
  co_await answer_blocking(call.reply, task_join_error_text, [] { return enumerate_monitors(); });
}

}  // namespace kelvane
