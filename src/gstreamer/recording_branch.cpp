#include "gstreamer/recording_branch.hpp"

namespace kelvane {

Status stop_recording_branch() {
  // No recording branch can be attached yet (the recording work brings it), so there is nothing to stop.
  return Status();
}

}  // namespace kelvane
