// The opener: a local path or an address of the allowed schemes handed to the system's handler, and the
// page script that sends outside links clicked in the page there too. The shell service's "open" does the
// same for the service's web pages.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_opener_extension();
std::unique_ptr<Extension> make_shell_service_extension();

// Added to every page: a primary-button click without Meta or Alt on a link whose target is "_blank" (or with
// Ctrl or Shift held), to another origin, of the schemes http:, https:, mailto: or tel:, is cancelled and the
// address goes to the opener.
extern const char* const outside_link_script;

}  // namespace kelvane::shell
