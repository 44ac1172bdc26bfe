// The program's whole start: the shell with its extensions, the setup hook, the command handler and the
// application context, then the event loop until the application ends.
#pragma once

#include <functional>

#include "shell/shell.hpp"

namespace kelvane {

void start_application();

// start_application with another context builder (tests use one that fails).
void start_application_with(const std::function<shell::AppContext()>& build_context);

// The names of the shell's extensions in the order they are registered.
std::vector<std::string> registered_extension_names();

}  // namespace kelvane
