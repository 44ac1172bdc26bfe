// The live pipeline's bus watch, and taking parts of the audio path out of a pipeline.
#pragma once

#include <gst/gst.h>

#include <array>

namespace kelvane {

// The audio path's element names as the build gives them; a pipeline without a microphone holds only some.
inline constexpr std::array<const char*, 18> AUDIO_CHAIN_ELEMENTS = {
    "system_audio_src", "audioconvert",     "audioresample", "sys_audio_caps",  "mic_src",
    "mic_audioconvert", "mic_audioresample", "mic_caps",      "mic_valve",       "audio_mixer",
    "mixer_out_convert", "audio_tee",       "opus_capsfilter", "opusenc",       "rtpopuspay",
    "audio_rtp_sink",   "audio_rtcp_sink",  "audio_rtcp_src"};

inline constexpr std::array<const char*, 5> MIC_BRANCH_ELEMENTS = {"mic_src", "mic_audioconvert",
                                                                   "mic_audioresample", "mic_caps", "mic_valve"};

// Writes the messages of interest and decides whether the watch stays (TRUE) or goes (FALSE). After an error
// from an audio source it removes the audio chain and stays; after end-of-stream or any other error it goes.
// Takes no lock of the program.
gboolean on_stream_bus_message(GstBus* bus, GstMessage* message, gpointer user_data);

// Removes every element of the audio chain; true when at least one was found.
bool disable_audio_chain(GstElement* pipeline);

// Removes the microphone branch and frees its mixer input; true when at least one element was found.
bool drop_mic_branch(GstElement* pipeline);

// Unlinks the pad from its peer and releases the peer when it is a request pad of its element.
void unlink_from_peer(GstPad* pad);

}  // namespace kelvane
