/*
 * Makes the audio elements of the live stream and keeps the stream going when some of them fail.
 * Single sources are opened first, and one that fails is dropped or replaced; a whole-pipeline
 * start that still fails in the audio path is tried again with less audio. Elements are found in
 * the pipeline by name, so a substitute must carry the name of the source it replaces. What was
 * given up is recorded in the caller's mode and flags, from which the status and its notice for
 * the user are worked out.
 */
#include "gstreamer/stream_audio.hpp"

#include "gstreamer/diagnostics.hpp"
#include "gstreamer/element_links.hpp"
#include "gstreamer/element_props.hpp"
#include "gstreamer/gst_setup.hpp"
#include "gstreamer/stream_bus_watch.hpp"
#include "support/debug_form.hpp"

namespace kelvane {

namespace {

constexpr int audio_rate = 48000;
constexpr int audio_channels = 2;
// Bits 0 and 1, front left and front right. The type must stay 64 bits wide, because
// gst_caps_new_simple reads a GST_TYPE_BITMASK argument as a 64-bit value.
constexpr std::uint64_t stereo_channel_mask = 0x3;
constexpr unsigned silence_samples_per_buffer = 960;  // 20 ms at 48 kHz

constexpr const char* app_audio_sentence =
    "Couldn't capture audio from that app specifically \xE2\x80\x94 streaming your whole system's audio instead.";
constexpr const char* silence_sentence = "System audio couldn't be captured on this PC. You're live with video.";
constexpr const char* mic_sentence = "Your microphone couldn't be opened \xE2\x80\x94 streaming without mic.";
constexpr const char* video_only_notice = "Audio couldn't be started \xE2\x80\x94 you're live with video only.";

// Looks for the names as substrings, so recovery depends on the failure text carrying the name of
// the element that failed.
bool names_audio_element(const std::string& failure) {
  for (const char* name : AUDIO_PATH_ELEMENTS)
    if (failure.find(name) != std::string::npos) return true;
  return false;
}

// Empty when the pipeline has no element of that name, as for "mic_src" in a stream without a
// microphone.
ElementRef find(GstElement* pipeline, const char* name) {
  return ElementRef::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

// Replaces a system-audio source that does not open: whole-system loopback for a per-process source, then
// silence. A substitute that fails too leaves the source in place for the start to meet.
void replace_unopened_system_audio(GstElement* pipeline, SystemAudioMode& mode) {
  // A source already in system mode goes straight to silence, since whole-system loopback is what
  // has just failed. The mode is written only after a swap that succeeded.
  if (mode == SystemAudioMode::process) {
    Result<SystemAudioSource> whole = make_system_audio_source(std::nullopt);
    // A source that could not be made and one that could not be swapped in end in the same Status,
    // so both lead on to silence.
    Status swapped = whole ? swap_system_audio_source(pipeline, std::move(whole->element)) : Status(make_error(whole.error()));
    if (swapped) {
      write_stderr_line("[Audio] Fell back to whole-system loopback");
      mode = SystemAudioMode::system;
      return;
    }
    write_stderr_line("[Audio] Whole-system loopback also failed (" + swapped.error() + ")");
  }
  Result<ElementRef> silence = make_silent_system_audio();
  Status swapped = silence ? swap_system_audio_source(pipeline, std::move(*silence)) : Status(make_error(silence.error()));
  if (swapped) {
    write_stderr_line("[Audio] No capturable system audio; substituting silence");
    mode = SystemAudioMode::silence;
    return;
  }
  write_stderr_line("[Audio] Silent substitute failed too (" + swapped.error() + "); audio will be dropped");
}

}  // namespace

const char* system_audio_mode_text(SystemAudioMode mode) {
  switch (mode) {
    case SystemAudioMode::process: return "process";
    case SystemAudioMode::system: return "system";
    case SystemAudioMode::silence: return "silence";
  }
  return "system";
}

nlohmann::ordered_json write_json(const StreamStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["systemAudio"] = status.system_audio;
  out["mic"] = status.mic;
  out["notice"] = status.notice ? nlohmann::ordered_json(*status.notice) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string debug_form(const StreamStatus& status) {
  return "StreamStatus { system_audio: " + string_literal(status.system_audio) + ", mic: " +
         string_literal(status.mic) + ", notice: " + debug_optional(status.notice) + " }";
}

// The returned mode tells what was really set up, which may be less than was asked: a missing pid,
// pid 0 or a wasapi2src without both loopback properties gives whole-system capture.
Result<SystemAudioSource> make_system_audio_source(std::optional<std::uint32_t> process_pid) {
  ElementRef source = make_element("wasapi2src", "system_audio_src");
  if (!source) return make_error("Failed to create wasapi2src element");
  set_bool(source.get(), "loopback", true);
  set_bool(source.get(), "low-latency", true);
  if (process_pid && *process_pid != 0 && has_property(source.get(), "loopback-mode") &&
      has_property(source.get(), "loopback-target-pid")) {
    set_nick(source.get(), "loopback-mode", "include-process-tree");
    set_uint(source.get(), "loopback-target-pid", *process_pid);
    return SystemAudioSource{std::move(source), SystemAudioMode::process};
  }
  return SystemAudioSource{std::move(source), SystemAudioMode::system};
}

Result<ElementRef> make_silent_system_audio() {
  ElementRef source = make_element("audiotestsrc", "system_audio_src");
  if (!source) return make_error("audiotestsrc unavailable \xE2\x80\x94 cannot substitute silence for system audio");
  set_nick(source.get(), "wave", "silence");
  // A live source paces its buffers by the clock, as a capture device does; otherwise it would
  // produce silence as fast as it is taken.
  set_bool(source.get(), "is-live", true);
  set_int(source.get(), "samplesperbuffer", silence_samples_per_buffer);
  return source;
}

// Only makes and configures the elements; adding and linking them is left to the caller. The
// microphone source is taken over at once, so an error return lets go of it too.
Result<MicBranch> build_mic_branch(GstCaps* mix_caps, bool mic_enabled, bool mic_initially_muted, ElementRef mic_src) {
  MicBranch branch;
  branch.mic_src = std::move(mic_src);
  branch.convert = make_element("audioconvert", "mic_audioconvert");
  if (!branch.convert) return make_error("Failed to create mic audioconvert");
  branch.resample = make_element("audioresample", "mic_audioresample");
  if (!branch.resample) return make_error("Failed to create mic audioresample");
  branch.caps = make_element("capsfilter", "mic_caps");
  if (!branch.caps) return make_error("Failed to create mic capsfilter");
  set_caps(branch.caps.get(), mix_caps);
  branch.valve = make_element("valve", "mic_valve");
  if (!branch.valve) return make_error("Failed to create mic valve element");
  // Passes sound only when the microphone is enabled and not muted: enabled and muted gives drop =
  // true, and so does disabled, whatever the mute flag says.
  set_bool(branch.valve.get(), "drop", mic_initially_muted || !mic_enabled);
  return branch;
}

// The old source must leave before the new one is added, because a bin refuses two elements of the
// same name. A replacement that fails only at the last step, its opening, stays in the pipeline
// under that name, so a further swap finds and removes it.
Status swap_system_audio_source(GstElement* pipeline, ElementRef replacement) {
  ElementRef convert = find(pipeline, "audioconvert");
  if (!convert) return make_error("audioconvert missing \xE2\x80\x94 cannot swap system audio source");
  if (ElementRef old = find(pipeline, "system_audio_src")) {
    // An element has to be in the NULL state before its last reference goes, and the bin may hold
    // that one.
    gst_element_set_state(old.get(), GST_STATE_NULL);
    PadRef old_src = PadRef::adopt(gst_element_get_static_pad(old.get(), "src"));
    PadRef convert_sink = PadRef::adopt(gst_element_get_static_pad(convert.get(), "sink"));
    if (old_src && convert_sink) gst_pad_unlink(old_src.get(), convert_sink.get());
    if (!gst_bin_remove(GST_BIN(pipeline), old.get()))
      return make_error("Failed to remove old system audio source: " + bin_remove_error(pipeline, old.get()));
  }
  if (!gst_bin_add(GST_BIN(pipeline), replacement.get()))
    return make_error("Failed to add replacement system audio source: " + bin_add_error(pipeline, replacement.get()));
  Status linked = link_chain({replacement.get(), convert.get()});
  if (!linked) return make_error("Failed to link replacement system audio source: " + linked.error());
  return set_state_with_detail(pipeline, replacement.get());
}

// The latest failure comes first: "B" after an earlier "A" gives "B  (after disabling audio
// following: A)".
std::string audio_retry_error(const std::string& failure, const std::string& earlier) {
  return failure + "  (after disabling audio following: " + earlier + ")";
}

StreamStatus stream_audio_status(SystemAudioMode mode, bool audio_disabled, bool mic_requested, bool mic_failed,
                                 bool application_requested) {
  StreamStatus status;
  if (mic_failed) status.mic = mic_requested ? "failed" : "off";
  else if (audio_disabled && mic_requested) status.mic = "failed";
  else status.mic = mic_requested ? "on" : "off";

  // The video-only notice replaces the narrower sentences below, which would describe sources that
  // no longer run.
  if (audio_disabled) {
    status.system_audio = "none";
    status.notice = video_only_notice;
    return status;
  }
  status.system_audio = system_audio_mode_text(mode);
  std::string notice;
  // Sentences are joined with a space, so silence together with a failed microphone gives both in
  // one notice.
  auto add = [&notice](const char* sentence) {
    if (!notice.empty()) notice += ' ';
    notice += sentence;
  };
  if (mode == SystemAudioMode::system && application_requested) add(app_audio_sentence);
  if (mode == SystemAudioMode::silence) add(silence_sentence);
  if (mic_failed) add(mic_sentence);
  if (!notice.empty()) status.notice = std::move(notice);
  return status;
}

// Opens each source on its own ahead of the full start, so that a device that fails can be dealt
// with alone. A source missing from the pipeline is skipped and its flag or mode left as it was.
void run_audio_open_tests(GstElement* pipeline, SystemAudioMode& mode, bool& mic_failed) {
  if (ElementRef mic = find(pipeline, "mic_src")) {
    Status opened = set_state_with_detail(pipeline, mic.get());
    if (!opened) {
      write_stderr_line("[Audio] Mic failed to open (" + opened.error() + "); dropping the mic branch");
      drop_mic_branch(pipeline);
      mic_failed = true;
    }
  }
  if (ElementRef system = find(pipeline, "system_audio_src")) {
    Status opened = set_state_with_detail(pipeline, system.get());
    if (!opened) {
      write_stderr_line("[Audio] System audio failed to open (" + opened.error() + ")");
      // Lets go of the failed source before the swap, so that this reference does not keep it
      // alive after its removal.
      system.reset();
      replace_unopened_system_audio(pipeline, mode);
    }
  }
}

// Tries up to three starts: everything, without the microphone, then video only. A flag is set
// only when the start that follows its cut succeeds. A first failure outside the audio path is
// returned at once, as cutting audio would not cure it.
Status start_with_audio_recovery(GstElement* pipeline, bool& mic_failed, bool& audio_disabled) {
  Status started = start_pipeline_with_detail(pipeline);
  if (started) return started;
  const std::string first_failure = started.error();
  if (!names_audio_element(first_failure)) return started;
  write_stderr_line("[Audio] Startup failed in the audio path: " + first_failure);

  if (drop_mic_branch(pipeline)) {
    Status without_mic = start_pipeline_with_detail(pipeline);
    if (without_mic) {
      write_stderr_line("[Audio] Recovered by dropping the mic branch");
      mic_failed = true;
      return without_mic;
    }
    write_stderr_line("[Audio] Still failing without the mic: " + without_mic.error());
  }

  // With no audio chain to disable there is nothing left to try, and the first failure is reported
  // as the original cause.
  if (!disable_audio_chain(pipeline)) return make_error(first_failure);
  Status video_only = start_pipeline_with_detail(pipeline);
  if (!video_only) return make_error(audio_retry_error(video_only.error(), first_failure));
  write_stderr_line("[Audio] Recovered by disabling audio entirely; video continues");
  audio_disabled = true;
  return video_only;
}

CapsPtr plain_audio_caps() {
  return CapsPtr(gst_caps_new_simple("audio/x-raw", "rate", G_TYPE_INT, audio_rate, "channels", G_TYPE_INT,
                                     audio_channels, nullptr));
}

// Unlike the plain caps, these also fix sample format, layout and channel positions, leaving
// nothing of the raw format to negotiation.
CapsPtr mix_audio_caps() {
  return CapsPtr(gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                     "interleaved", "rate", G_TYPE_INT, audio_rate, "channels", G_TYPE_INT,
                                     audio_channels, "channel-mask", GST_TYPE_BITMASK, stereo_channel_mask, nullptr));
}

}  // namespace kelvane
