#include "gstreamer/stream_state.hpp"

namespace kelvane {

PoisonMutex<StreamState>& stream_state() {
  // Never destroyed: a stream's threads may still run while the process ends.
  static auto* state = new PoisonMutex<StreamState>();
  return *state;
}

}  // namespace kelvane
