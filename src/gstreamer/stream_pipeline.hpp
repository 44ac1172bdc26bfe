// Going live: the pipeline that captures, encodes and sends the stream as RTP and RTCP to the media server.
#pragma once

#include "gstreamer/stream_audio.hpp"
#include "support/result.hpp"
#include "support/stream_start_args.hpp"

namespace kelvane {

// Local UDP ports on which the media server's RTCP arrives and from which ours leaves.
inline constexpr int video_rtcp_local_port = 5003;
inline constexpr int audio_rtcp_local_port = 5005;

// The start_stream worker: initialises GStreamer, logs the request, builds and starts the stream.
Result<StreamStatus> start_stream_pipeline(const StreamStartArgs& args);

// Stops a stream that still runs, checks the target, builds the new pipeline, starts it (recovering from audio
// failures, an audio host that cannot be resolved among them), installs its bus watch and threads and
// registers it in StreamState, all under one hold of StreamState.
Result<StreamStatus> build_stream_pipeline(const StreamStartArgs& args);

// A clear text for a target the stream can never send to (an empty video host or one the resolver does not
// know, a port 0) or a picture size that is not positive; nothing when the arguments can be built.
Status check_stream_target(const StreamStartArgs& args);

}  // namespace kelvane
