// Start-up failures that leave the program nothing to do: one line on standard error, then the process ends
// with the exit code of a failed start.
#pragma once

#include <string>

namespace kelvane {

inline constexpr int fatal_exit_code = 101;

[[noreturn]] void fatal_error(const std::string& message);

}  // namespace kelvane
