// Recording the live stream: a branch hung onto the live pipeline's tees that scales the picture to 1080p, lays
// the watermark over it, encodes H.264 and AAC and writes a fragmented MP4 file, and taking it out again.
#pragma once

#include <gst/gst.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "gstreamer/gst_ptr.hpp"
#include "support/result.hpp"

namespace kelvane {

// Every element a recording may add, in the order in which a stop sets them to NULL and takes them out (the
// sources of data before the muxer and the file sink). A recording uses only some: the download follows the screen source, the overlay the watermark,
// the encoder's input pin the software encoder, the audio part the live audio tee.
inline constexpr std::array<const char*, 17> RECORDING_ELEMENTS = {
    "rec_queue",        "rec_download",      "rec_videoconvert", "rec_videoscale", "rec_scale_caps",
    "rec_overlay",      "rec_videoconvert2", "rec_enc_caps",     "rec_enc",        "rec_h264parse",
    "rec_aqueue",       "rec_audioconvert",  "rec_audioresample", "rec_aacenc",    "rec_aacparse",
    "rec_mux",          "rec_filesink"};

// The element of `factory` named `name`, or "Failed to create {name} ({factory})".
Result<ElementRef> make_named_element(const char* factory, const char* name);

// The software encoder "rec_enc", for when the NVIDIA one cannot be made; empty when x264enc is missing too.
ElementRef make_x264_recording_encoder();

// Attaches a recording branch writing `path` to the running live stream; `watermark` is the image to lay over
// the picture, when the page asked for one. Holds StreamState throughout. A failure part-way takes the
// elements it added out again, so a later start on the same stream finds every name free.
Status start_recording_branch(const std::string& path, const std::optional<std::filesystem::path>& watermark);

// Detaches the branch from the tees, sends it end-of-stream, waits (bounded) for that end to reach the file,
// so that the file holds what the branch took before the stop, and takes the branch out of the pipeline; the
// live stream goes on. Holds StreamState throughout, the wait included.
Status stop_recording_branch();

struct StreamState;
// The same on a StreamState whose lock the caller holds.
Status stop_recording_branch_locked(StreamState& state);

}  // namespace kelvane
