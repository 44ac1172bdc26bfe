// The handler of the page's own commands: finds the command by its exact name and starts its body as a
// detached task.
#pragma once

#include <string_view>

#include "bridge/page_call.hpp"
#include "runtime/runtime.hpp"

namespace kelvane {

// True when `call.name` is one of the 16 commands: the call has been moved into the started task, which
// answers it. False for any other name: the call is left untouched and unanswered, and the shell rejects it
// with unknown_command_text() (bridge/page_call.hpp).
bool dispatch_command(PageCall& call);

using CommandBody = Task<void> (*)(PageCall);

// Starts `body` for `call` as a detached task that answers the call exactly once. A body that ends by an
// exception before it has answered (outside its blocking work, which answers for itself) is answered as a
// panicked task of the command: `join_text` followed by the run time's description of the task.
void start_command_body(CommandBody body, PageCall call, std::string_view join_text);

}  // namespace kelvane
