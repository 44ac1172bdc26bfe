// list_windows and list_monitors. Neither reads any argument.
#include "commands/command_body.hpp"
#include "commands/command_bodies.hpp"

namespace kelvane {

Task<void> list_windows_command(PageCall call) {
  co_await answer_blocking(call.reply, task_join_error_text,
                           []() -> Status { return make_error(not_available_text); });
}

Task<void> list_monitors_command(PageCall call) {
  co_await answer_blocking(call.reply, task_join_error_text,
                           []() -> Status { return make_error(not_available_text); });
}

}  // namespace kelvane
