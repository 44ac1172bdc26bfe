#include "app/shutdown.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "gstreamer/stream_stop.hpp"
#include "sharing/discord_presence.hpp"

namespace kelvane {

void shut_down_native_side() {
  stop_stream_pipeline();
  if (Status cleared = clear_stream_presence(); !cleared)
    std::fprintf(stderr, "[shutdown] presence not cleared: %s\n", cleared.error().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
}

void end_on_termination_signals(std::function<void()> on_signal) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, on_signal = std::move(on_signal)] {
    int received = 0;
    // Waits for the first of the two; the process ends in `on_signal`, so one is all this thread takes.
    if (sigwait(&signals, &received) == 0) on_signal();
  }).detach();
}

}  // namespace kelvane
