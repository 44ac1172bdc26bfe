// kelvane-invoke: the native commands without the window, for tests, benchmarks and scripts.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "app/invoke_driver.hpp"
#include "app/memory_tuning.hpp"
#include "app/shutdown.hpp"

int main(int argc, char** argv) {
  kelvane::tune_allocator();
  int fd = ::fcntl(3, F_GETFD) != -1 ? 3 : 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fd") == 0 && i + 1 < argc) {
      fd = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kelvane-invoke [--fd N] < calls.jsonl\n");
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  // Told to end, or at the end of its input, the program first stops a stream it runs (finishing a recording)
  // and takes away the presence.
  kelvane::end_on_termination_signals([] {
    kelvane::shut_down_native_side();
    std::_Exit(0);
  });
  kelvane::run_invoke_driver(std::cin, fd);
  kelvane::shut_down_native_side();
  std::fflush(stdout);
  std::fflush(stderr);
  // Streams may still have threads of their own; end without running static destructors under them.
  std::_Exit(0);
}
