// The sound of some programs only: the playback streams of a process and its descendants (or of every
// other program), each followed through a monitor stream of its own and mixed here, period by period at the
// pace of the clock. Streams that start later are picked up, streams that end are dropped, and while none
// plays the periods are silent.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pulse_session.hpp"

namespace kelvane::pulse {

enum class ProcessSelection { include_tree, exclude_tree };

// The process and all its descendants, from /proc.
std::set<uint32_t> process_tree(uint32_t pid);
bool process_exists(uint32_t pid);

class ProcessLoopback {
 public:
  // `spec` must be 32-bit float; periods are `period_frames` long. Takes the mainloop lock itself.
  ProcessLoopback(Session& session, ProcessSelection selection, uint32_t pid, const pa_sample_spec& spec,
                  size_t period_frames);
  ~ProcessLoopback();
  ProcessLoopback(const ProcessLoopback&) = delete;
  ProcessLoopback& operator=(const ProcessLoopback&) = delete;

  bool start(std::string& error);

  enum class ReadResult { ok, interrupted, failed };
  // Waits for the end of the next period and mixes it into `dest` (period_frames x channels floats).
  ReadResult read(float* dest, std::string& error);
  // Ends a waiting read at once (the element pauses or stops).
  void interrupt();

 private:
  struct Capture {
    ProcessLoopback* owner;
    uint32_t sink_input;
    pa_stream* stream = nullptr;
    std::deque<float> pending;
  };
  struct PlaybackStream {
    uint32_t index;
    uint32_t sink;
    uint32_t pid;  // 0 when the stream does not say
  };

  static void on_subscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* self);
  static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* self);
  static void on_capture_read(pa_stream* stream, size_t, void* capture);
  static void on_capture_state(pa_stream* stream, void* capture);

  void refresh_locked();
  void apply_locked();
  void add_capture_locked(uint32_t sink_input, const std::string& monitor_source);
  void drop_capture_locked(uint32_t sink_input);
  void release_operation_locked();

  Session& session_;
  ProcessSelection selection_;
  uint32_t pid_;
  pa_sample_spec spec_;
  size_t period_frames_;
  std::chrono::nanoseconds period_;
  size_t max_pending_;

  // Under the mainloop lock:
  std::map<uint32_t, std::unique_ptr<Capture>> captures_;
  std::map<uint32_t, std::string> sink_monitors_;
  std::vector<PlaybackStream> listed_;
  pa_operation* operation_ = nullptr;
  bool refresh_again_ = false;
  bool interrupted_ = false;
  bool clock_started_ = false;
  std::chrono::steady_clock::time_point next_period_end_;
};

}  // namespace kelvane::pulse
