// The recording branch on the live pipeline.
#pragma once

#include "support/result.hpp"

namespace kelvane {

// Finalises and detaches the recording branch; takes StreamState itself.
Status stop_recording_branch();

}  // namespace kelvane
