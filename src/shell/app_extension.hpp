// Application information: version, name, identifier, and the service addresses the page talks to.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_app_extension();

}  // namespace kelvane::shell
