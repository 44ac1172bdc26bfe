// The paths extension: the user's Videos and Home folders and path joining.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace kelvane::shell {

// The parts joined with "/"; a part that already ends in "/" or "\" gets no second separator, an empty part
// adds nothing.
std::string join_paths(const std::vector<std::string>& parts);

std::unique_ptr<Extension> make_path_extension();

}  // namespace kelvane::shell
