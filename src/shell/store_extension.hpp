// The key-value store extension: store files by bare name in the application's data folder; automatic
// saving off, so a change reaches the file only through an explicit save.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_store_extension();

}  // namespace kelvane::shell
