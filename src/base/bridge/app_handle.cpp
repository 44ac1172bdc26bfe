/*
 * Finds the running program's directory through the /proc/self/exe link, and returns the system's
 * message if that fails.
 */
#include "bridge/app_handle.hpp"

#include <system_error>

namespace kelvane {

Result<std::filesystem::path> executable_dir() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return make_error(error.message());
  return exe.parent_path();
}

}  // namespace kelvane
