/*
 * Mixes the sound of selected playback streams into fixed periods. A change on the server starts a
 * listing of outputs, whose end starts a listing of playback streams, whose end compares the
 * result with the process tree and opens or drops captures. Read callbacks queue samples on the
 * mainloop thread, and read() takes a period from the queues on its caller's thread, paced by the
 * steady clock and not by arriving data. Both sides share the captures and flags under the
 * mainloop lock, which PulseAudio holds while callbacks run. Nothing is captured until start() has
 * requested the first listing.
 */
#include "process_loopback.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kelvane::pulse {

namespace {

// A monitor stream holds at most this much sound that the mix has not taken yet (it only grows when the
// sound card's clock runs faster than ours).
constexpr int max_pending_ms = 200;
// A read that comes this late starts the pacing afresh instead of catching up in a burst.
constexpr auto resync_after = std::chrono::milliseconds(250);

// Searches from the last parenthesis because the command may itself contain some: "42 (a) b) S 7"
// leaves " S 7", so the parent is 7. A line that cannot be parsed gives 0.
uint32_t parent_of(const std::string& stat_line) {
  // "pid (command, which may hold spaces and parentheses) state ppid ..."
  const size_t end_of_command = stat_line.rfind(')');
  if (end_of_command == std::string::npos) return 0;
  std::istringstream rest(stat_line.substr(end_of_command + 1));
  std::string state;
  uint32_t parent = 0;
  rest >> state >> parent;
  return parent;
}

}  // namespace

bool process_exists(uint32_t pid) {
  return pid != 0 && std::ifstream("/proc/" + std::to_string(pid) + "/stat").good();
}

// Reads all parent links once, then walks down from `pid`. The result holds `pid` itself even when
// no such process exists.
std::set<uint32_t> process_tree(uint32_t pid) {
  std::multimap<uint32_t, uint32_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const unsigned long child = std::strtoul(entry->d_name, &end, 10);
      // Keeps purely numeric names: "self" has no digits to parse, and "12ab" leaves a rest.
      if (end == entry->d_name || *end != '\0') continue;
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string line;
      // A process may end between the directory read and this one; it then yields no line and is
      // skipped.
      if (std::getline(stat, line)) children.emplace(parent_of(line), static_cast<uint32_t>(child));
    }
    closedir(proc);
  }
  std::set<uint32_t> tree{pid};
  std::vector<uint32_t> pending{pid};
  // /proc is not read in one instant, so the links could be inconsistent; queueing a process just
  // on its first insertion makes the walk end even on a cycle.
  while (!pending.empty()) {
    const uint32_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it)
      if (tree.insert(it->second).second) pending.push_back(it->second);
  }
  return tree;
}

// The queue limit counts single floats, not frames. With 48000 Hz stereo and 480 frames, a period
// is 480 * 1000000000 / 48000 = 10000000 ns (10 ms), and the limit is 48000 * 2 * 200 / 1000 =
// 19200 floats.
ProcessLoopback::ProcessLoopback(Session& session, ProcessSelection selection, uint32_t pid,
                                 const pa_sample_spec& spec, size_t period_frames)
    : session_(session),
      selection_(selection),
      pid_(pid),
      spec_(spec),
      period_frames_(period_frames),
      period_(std::chrono::nanoseconds(static_cast<int64_t>(period_frames) * 1000000000 / spec.rate)),
      max_pending_(static_cast<size_t>(spec.rate) * spec.channels * max_pending_ms / 1000) {}

// The session must outlive this object, and no read may still be waiting. Callbacks hold plain
// pointers to this object and its captures, so the subscription, the running listing and the
// streams are all detached under the lock before the members go.
ProcessLoopback::~ProcessLoopback() {
  pa_threaded_mainloop_lock(session_.loop());
  pa_context_set_subscribe_callback(session_.context(), nullptr, nullptr);
  if (operation_ != nullptr) pa_operation_cancel(operation_);
  release_operation_locked();
  while (!captures_.empty()) drop_capture_locked(captures_.begin()->first);
  pa_threaded_mainloop_unlock(session_.loop());
}

bool ProcessLoopback::start(std::string& error) {
  pa_threaded_mainloop_lock(session_.loop());
  // Subscribing comes before the first listing, so that a stream starting in between still raises
  // an event and is not missed.
  pa_context_set_subscribe_callback(session_.context(), on_subscription, this);
  pa_operation* subscribe = pa_context_subscribe(
      session_.context(), static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK),
      nullptr, nullptr);
  const bool subscribed = subscribe != nullptr;
  // Gives up just our reference; the request itself goes on.
  if (subscribe != nullptr) pa_operation_unref(subscribe);
  if (subscribed) refresh_locked();
  if (!subscribed) error = "cannot follow the sound server's playback streams: " + session_.last_error();
  pa_threaded_mainloop_unlock(session_.loop());
  return subscribed;
}

// The event's details are ignored: whatever changed, a full listing brings the captures up to
// date.
void ProcessLoopback::on_subscription(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
  static_cast<ProcessLoopback*>(self)->refresh_locked();
}

void ProcessLoopback::release_operation_locked() {
  if (operation_ == nullptr) return;
  pa_operation_unref(operation_);
  operation_ = nullptr;
}

// One listing at a time: outputs first (for their monitors), then the playback streams.
void ProcessLoopback::refresh_locked() {
  // The lists below are being filled by a running listing, so they must not be cleared now.
  // However many requests come meanwhile, the flag merges them into one further listing.
  if (operation_ != nullptr) {
    refresh_again_ = true;
    return;
  }
  listed_.clear();
  sink_monitors_.clear();
  operation_ = pa_context_get_sink_info_list(session_.context(), on_sink, this);
}

// Called once per output with eol 0, then a last time with eol positive at the end or negative on
// failure. After a failure the second listing is not started, and the present captures stay.
void ProcessLoopback::on_sink(pa_context* context, const pa_sink_info* info, int eol, void* data) {
  auto* self = static_cast<ProcessLoopback*>(data);
  if (eol == 0) {
    if (info->monitor_source_name != nullptr) self->sink_monitors_[info->index] = info->monitor_source_name;
    return;
  }
  // Must come before the next request is stored in the same field, or the finished operation's
  // reference would be lost.
  self->release_operation_locked();
  if (eol > 0) self->operation_ = pa_context_get_sink_input_info_list(context, on_sink_input, self);
}

void ProcessLoopback::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* data) {
  auto* self = static_cast<ProcessLoopback*>(data);
  if (eol == 0) {
    uint32_t pid = 0;
    if (const char* text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID))
      pid = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
    self->listed_.push_back(PlaybackStream{info->index, info->sink, pid});
    return;
  }
  // Clears the field first, since refresh_locked() below would otherwise take the finished listing
  // for a running one and merely set the flag again.
  self->release_operation_locked();
  if (eol > 0) self->apply_locked();
  if (self->refresh_again_) {
    self->refresh_again_ = false;
    self->refresh_locked();
  }
}

// Compares the listing with the captures and changes just the differences, so a capture that goes
// on keeps its queued sound. The process tree is read afresh each time, as children may have come
// since.
void ProcessLoopback::apply_locked() {
  const std::set<uint32_t> tree = process_tree(pid_);
  std::map<uint32_t, std::string> wanted;  // sink input -> the monitor it plays into
  for (const PlaybackStream& stream : listed_) {
    // A stream without a process id counts as outside the tree: include_tree leaves it out,
    // exclude_tree takes it.
    const bool in_tree = stream.pid != 0 && tree.count(stream.pid) > 0;
    const bool selected = selection_ == ProcessSelection::include_tree ? in_tree : !in_tree;
    auto monitor = sink_monitors_.find(stream.sink);
    if (selected && monitor != sink_monitors_.end()) wanted[stream.index] = monitor->second;
  }
  // Collected first and dropped afterwards, because erasing from the map inside the loop would
  // invalidate its iterator. A broken capture that is still wanted is dropped here and opened anew
  // just below.
  std::vector<uint32_t> gone;
  for (const auto& [index, capture] : captures_) {
    const pa_stream_state_t state = pa_stream_get_state(capture->stream);
    if (!wanted.count(index) || !PA_STREAM_IS_GOOD(state)) gone.push_back(index);
  }
  for (uint32_t index : gone) drop_capture_locked(index);
  for (const auto& [index, monitor] : wanted)
    if (!captures_.count(index)) add_capture_locked(index, monitor);
}

// On failure nothing is stored, so the next listing tries this stream again if it is still wanted.
void ProcessLoopback::add_capture_locked(uint32_t sink_input, const std::string& monitor_source) {
  auto capture = std::make_unique<Capture>();
  capture->owner = this;
  capture->sink_input = sink_input;
  capture->stream = pa_stream_new(session_.context(), "Kelvane process capture", &spec_, nullptr);
  if (capture->stream == nullptr) return;
  pa_stream_set_read_callback(capture->stream, on_capture_read, capture.get());
  pa_stream_set_state_callback(capture->stream, on_capture_state, capture.get());
  pa_buffer_attr attributes;
  attributes.maxlength = static_cast<uint32_t>(-1);
  attributes.tlength = static_cast<uint32_t>(-1);
  attributes.prebuf = static_cast<uint32_t>(-1);
  attributes.minreq = static_cast<uint32_t>(-1);
  // One period per fragment: 480 stereo float frames are 480 * 8 = 3840 bytes. The fields set to
  // -1 leave the choice to the server.
  attributes.fragsize = static_cast<uint32_t>(period_frames_ * pa_frame_size(&spec_));
  // Must be set before connecting; it narrows the recording from the output's whole mix to this
  // one playback stream.
  if (pa_stream_set_monitor_stream(capture->stream, sink_input) < 0 ||
      pa_stream_connect_record(capture->stream, monitor_source.c_str(), &attributes,
                               static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
    // The capture is destroyed on return, so the callbacks must lose their pointer to it first.
    pa_stream_set_read_callback(capture->stream, nullptr, nullptr);
    pa_stream_set_state_callback(capture->stream, nullptr, nullptr);
    pa_stream_unref(capture->stream);
    return;
  }
  captures_[sink_input] = std::move(capture);
}

// Callbacks are removed before disconnecting, because the disconnect changes the stream's state
// and would otherwise call on_capture_state() and start a needless listing. An unknown index is
// ignored.
void ProcessLoopback::drop_capture_locked(uint32_t sink_input) {
  auto found = captures_.find(sink_input);
  if (found == captures_.end()) return;
  pa_stream* stream = found->second->stream;
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  captures_.erase(found);
}

void ProcessLoopback::on_capture_read(pa_stream* stream, size_t, void* data) {
  auto* capture = static_cast<Capture*>(data);
  const void* fragment = nullptr;
  size_t bytes = 0;
  // Zero bytes mean the buffer is empty. A null fragment with a size is a gap, which is filled
  // with zeros to keep the timing; each fragment must be dropped before the next can be seen.
  while (pa_stream_peek(stream, &fragment, &bytes) == 0 && bytes > 0) {
    const size_t samples = bytes / sizeof(float);
    if (fragment != nullptr) {
      const auto* floats = static_cast<const float*>(fragment);
      capture->pending.insert(capture->pending.end(), floats, floats + samples);
    } else {
      capture->pending.insert(capture->pending.end(), samples, 0.0f);  // a hole: silence
    }
    pa_stream_drop(stream);
  }
  // Past the limit the oldest samples go, which keeps the delay bounded.
  const size_t limit = capture->owner->max_pending_;
  if (capture->pending.size() > limit)
    capture->pending.erase(capture->pending.begin(),
                           capture->pending.begin() + static_cast<std::ptrdiff_t>(capture->pending.size() - limit));
}

// A stream whose playback stream went away (or moved elsewhere) is dropped by the next listing, which also
// picks the playback stream up again where it now plays.
void ProcessLoopback::on_capture_state(pa_stream* stream, void* data) {
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) static_cast<Capture*>(data)->owner->refresh_locked();
}

// Leaves `dest` untouched unless it returns ok.
ProcessLoopback::ReadResult ProcessLoopback::read(float* dest, std::string& error) {
  pa_threaded_mainloop_lock(session_.loop());
  if (pa_context_get_state(session_.context()) != PA_CONTEXT_READY) {
    error = "lost the sound server: " + session_.last_error();
    pa_threaded_mainloop_unlock(session_.loop());
    return ReadResult::failed;
  }
  auto now = std::chrono::steady_clock::now();
  if (!clock_started_ || now - next_period_end_ > resync_after) {
    next_period_end_ = now;
    clock_started_ = true;
  }
  // Counts from the previous end, not from now, so small delays do not add up. With 10 ms periods,
  // a read that comes 30 ms late returns at once, as do the next ones until the clock is caught
  // up.
  next_period_end_ += period_;
  while (!interrupted_ && (now = std::chrono::steady_clock::now()) < next_period_end_) {
    // Rounded up, since 0.4 ms rounded down would be a wait of nothing and the loop would spin.
    // The wait releases the lock, which lets the callbacks queue sound meanwhile.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(next_period_end_ - now);
    session_.wait_locked([this] { return interrupted_; }, static_cast<int>(std::max<int64_t>(1, remaining.count())));
  }
  if (interrupted_) {
    // Consumed here, so one interrupt ends one read; if none is waiting, the next read returns at
    // once.
    interrupted_ = false;
    pa_threaded_mainloop_unlock(session_.loop());
    return ReadResult::interrupted;
  }

  const size_t samples = period_frames_ * spec_.channels;
  std::fill(dest, dest + samples, 0.0f);
  for (auto& [index, capture] : captures_) {
    // A queue that runs short adds what it has: 300 of 960 samples are mixed at the start and the
    // rest stays silent for that stream.
    const size_t take = std::min(samples, capture->pending.size());
    for (size_t i = 0; i < take; ++i) dest[i] += capture->pending[i];
    capture->pending.erase(capture->pending.begin(), capture->pending.begin() + static_cast<std::ptrdiff_t>(take));
  }
  pa_threaded_mainloop_unlock(session_.loop());
  return ReadResult::ok;
}

void ProcessLoopback::interrupt() {
  pa_threaded_mainloop_lock(session_.loop());
  interrupted_ = true;
  pa_threaded_mainloop_signal(session_.loop(), 0);
  pa_threaded_mainloop_unlock(session_.loop());
}

}  // namespace kelvane::pulse
