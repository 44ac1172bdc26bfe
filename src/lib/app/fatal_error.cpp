/*
 * std::_Exit runs no destructors or atexit handlers and need not flush stdio, hence the explicit
 * flushes.
 */
#include "app/fatal_error.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvane {

void fatal_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(fatal_exit_code);
}

}  // namespace kelvane
