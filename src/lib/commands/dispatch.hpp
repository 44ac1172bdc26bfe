// The handler of the page's own commands: finds the command by its exact name and starts its body as a
// detached task.
#pragma once

#include <string_view>

#include "bridge/page_call.hpp"

namespace kelvane {

// True when `call.name` is one of the 16 commands: the call has been moved into the started task, which
// answers it. False for any other name: the call is left untouched and unanswered, and the shell rejects it
// with unknown_command_text() (bridge/page_call.hpp).
bool dispatch_command(PageCall& call);

}  // namespace kelvane
