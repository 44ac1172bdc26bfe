// The live stream's sound: the system-audio source with its per-application mode and silent substitute, the
// microphone branch, the open tests and start-up recovery that keep a stream alive when sound fails, and
// StreamStatus, which tells the page what sound it is live with.
#pragma once

#include <gst/gst.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gstreamer/gst_ptr.hpp"
#include "support/result.hpp"

namespace kelvane {

enum class SystemAudioMode { process, system, silence };

// "process", "system", "silence"
const char* system_audio_mode_text(SystemAudioMode mode);

// Element names whose appearance in a start failure marks it as a failure of the audio path.
inline constexpr std::array<const char*, 8> AUDIO_PATH_ELEMENTS = {
    "system_audio_src", "mic_src", "sys_audio_caps", "audio_mixer", "audio_tee", "opusenc", "rtpopuspay",
    "audio_rtp_sink"};

struct StreamStatus {
  std::string system_audio;  // "process", "system", "silence" or "none"
  std::string mic;           // "on", "off" or "failed"
  std::optional<std::string> notice;

  bool operator==(const StreamStatus&) const = default;
};

// {"systemAudio": ..., "mic": ..., "notice": text or null}
nlohmann::ordered_json write_json(const StreamStatus& status);
// StreamStatus { system_audio: "system", mic: "on", notice: None }
std::string debug_form(const StreamStatus& status);

struct SystemAudioSource {
  ElementRef element;
  SystemAudioMode mode;
};

// wasapi2src named "system_audio_src" capturing the output; of one process tree when a process id other
// than 0 is given and the element can capture per process.
Result<SystemAudioSource> make_system_audio_source(std::optional<std::uint32_t> process_pid);

// A live silent source named "system_audio_src", standing in for system audio that cannot be captured.
Result<ElementRef> make_silent_system_audio();

struct MicBranch {
  ElementRef mic_src;
  ElementRef convert;
  ElementRef resample;
  ElementRef caps;
  ElementRef valve;
};

// The microphone's five elements, "mic_src" to "mic_valve"; the valve drops from the start when the
// microphone is muted or not enabled.
Result<MicBranch> build_mic_branch(GstCaps* mix_caps, bool mic_enabled, bool mic_initially_muted, ElementRef mic_src);

// Puts `replacement` (named "system_audio_src") in place of the current system-audio source and open-tests it.
Status swap_system_audio_source(GstElement* pipeline, ElementRef replacement);

// The failure after the audio chain was removed, with the audio-path failure that led there.
std::string audio_retry_error(const std::string& failure, const std::string& earlier);

StreamStatus stream_audio_status(SystemAudioMode mode, bool audio_disabled, bool mic_requested, bool mic_failed,
                                 bool application_requested);

// Open-tests the microphone and the system-audio source before the start, dropping or replacing what does
// not open.
void run_audio_open_tests(GstElement* pipeline, SystemAudioMode& mode, bool& mic_failed);

// Starts the pipeline; a failure in the audio path is mended by dropping the microphone, then the whole
// audio chain. Any other failure, or one that cannot be mended, is returned.
Status start_with_audio_recovery(GstElement* pipeline, bool& mic_failed, bool& audio_disabled);

// "audio/x-raw" at 48 kHz stereo; the mix form also fixes F32LE interleaved with the stereo channel mask.
CapsPtr plain_audio_caps();
CapsPtr mix_audio_caps();

}  // namespace kelvane
