// Window geometry for the page: sizes and positions in physical pixels as the page reads them, the current
// monitor with its work area, centring, setting the inner size in logical pixels, and closing the window.
#pragma once

#include <memory>

#include "shell/shell.hpp"

namespace kelvane::shell {

std::unique_ptr<Extension> make_window_extension();

}  // namespace kelvane::shell
