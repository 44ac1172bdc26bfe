// The setup hook: points GStreamer at the program's own plugin folder before anything initialises it.
#pragma once

#include <filesystem>
#include <string>

#include "bridge/app_handle.hpp"

namespace kelvane {

// Sets GST_PLUGIN_PATH to <resource dir>/gstreamer-1.0, empties both system plugin paths, gives GStreamer a
// registry file of the program's own and prints "[setup] GST_PLUGIN_PATH = {}". A resource directory that
// cannot be resolved, or a variable that cannot be set, ends the process.
void setup_gstreamer_env(const AppHandle& app);

// $XDG_CACHE_HOME (default ~/.cache) joined with the application identifier.
std::filesystem::path application_cache_dir();

}  // namespace kelvane
