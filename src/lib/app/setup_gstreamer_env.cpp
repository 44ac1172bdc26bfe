/*
 * Prepares the environment variables GStreamer reads when it initialises, so setup_gstreamer_env
 * has to run before that. The plugin folder comes from the app handle's resource directory, the
 * registry file from the per-user cache directory.
 */
#include "app/setup_gstreamer_env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/fatal_error.hpp"
#include "build_settings.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

void set_variable(const char* name, const std::string& value) {
  // The last argument, 1, replaces a value inherited from the parent process.
  if (::setenv(name, value.c_str(), 1) != 0)
    fatal_error(std::string("failed to set environment variable ") + name + " to " + string_literal(value) +
                ": " + std::strerror(errno));
}

}  // namespace

std::filesystem::path application_cache_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::filesystem::path base;
  // Only an absolute path counts; an unset, empty or relative value falls back to .cache under
  // HOME, or under /tmp without HOME.
  if (cache != nullptr && cache[0] == '/') {
    base = cache;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home != nullptr ? home : "/tmp") / ".cache";
  }
  return base / settings::identifier;
}

void setup_gstreamer_env(const AppHandle& app) {
  auto dir = app.resource_dir();
  if (!dir) fatal_error("Failed to resolve resource directory: " + dir.error());

  const std::string plugin_path = (*dir / "gstreamer-1.0").string();
  set_variable("GST_PLUGIN_PATH", plugin_path);
  set_variable("GST_PLUGIN_SYSTEM_PATH_1_0", "");
  set_variable("GST_PLUGIN_SYSTEM_PATH", "");

  // Our plugin set differs from the user's: a registry of the user's own would be rewritten at every start.
  if (std::getenv("GST_REGISTRY_1_0") == nullptr) {
    std::filesystem::path cache = application_cache_dir();
    std::error_code ignored;
    // A failure here is ignored and does not stop the start, unlike a variable that cannot be set.
    std::filesystem::create_directories(cache, ignored);
    set_variable("GST_REGISTRY_1_0", (cache / "gstreamer-1.0-registry.bin").string());
  }

  std::printf("[setup] GST_PLUGIN_PATH = %s\n", plugin_path.c_str());
  std::fflush(stdout);
}

}  // namespace kelvane
