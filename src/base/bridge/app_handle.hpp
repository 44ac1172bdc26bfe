// What the commands may ask of the shell: its resource directory and the native-to-page events. The window
// shell and the command-line driver each provide one.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/result.hpp"

namespace kelvane {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The folder beside the executable in which the installed resources lie.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

  // Sends an event to every listener of the page. Safe from any thread; a failure to deliver is ignored.
  virtual void emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
};

// The folder of the running executable, from /proc/self/exe.
Result<std::filesystem::path> executable_dir();

}  // namespace kelvane
