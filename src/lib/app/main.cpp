// Kelvane: the process entry starts the application and ends the process when it returns.
#include <cstdio>
#include <cstdlib>

#include "app/memory_tuning.hpp"
#include "app/start_application.hpp"

int main() {
  kelvane::tune_allocator();
  kelvane::start_application();
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker and streaming threads may still be winding down; end without running static destructors under them.
  std::_Exit(0);
}
