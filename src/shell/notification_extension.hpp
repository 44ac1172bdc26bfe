// Desktop notifications over the desktop's notification service on the session bus. The desktop asks no
// permission of a program, so the permission is always granted.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_notification_extension();

}  // namespace kelvane::shell
