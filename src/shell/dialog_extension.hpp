// Native dialogs: choosing a folder, or one or more files with name filters, through GTK's file chooser.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace kelvane::shell {

// A file-name pattern for an extension that matches it in any letter case ("mp4" gives "*.[mM][pP]4").
std::string extension_pattern(const std::string& extension);

std::unique_ptr<Extension> make_dialog_extension();

}  // namespace kelvane::shell
