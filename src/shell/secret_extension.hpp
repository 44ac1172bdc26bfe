// The secret extension: the session token sealed for the current user before the page stores it. The key
// lives in the Secret Service when one answers on the session bus, else in a file of the data folder that
// only the user can read.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_secret_extension();

}  // namespace kelvane::shell
