// The application's constant context: configuration, policy, icons, permission table and the embedded page.
#pragma once

#include "shell/shell.hpp"

namespace kelvane {

// Builds the context from the configuration fixed at build time. Called once, at start-up.
shell::AppContext build_app_context();

// The window's default icon: 16 x 16 RGBA, every pixel opaque, the emblem red on black.
shell::RgbaIcon default_window_icon();

}  // namespace kelvane
