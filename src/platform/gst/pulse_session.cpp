/*
 * Turns PulseAudio's asynchronous replies into blocking calls. A question places a request on its
 * own stack, starts the operation under the mainloop lock and sleeps; the callback on the mainloop
 * thread fills in the result, marks it done and signals the loop. wait_locked() carries all these
 * waits and adds a timer, so that a missing reply ends as a time-out. These calls must come from a
 * thread other than the mainloop's, which has to stay free to run the callbacks.
 */
#include "pulse_session.hpp"

namespace kelvane::pulse {

namespace {

// The 0 means the signalling callback does not wait for the woken thread to acknowledge.
void signal_loop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void on_context_state(pa_context*, void* userdata) { signal_loop(static_cast<pa_threaded_mainloop*>(userdata)); }

struct TimeoutFlag {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* flag = static_cast<TimeoutFlag*>(userdata);
  flag->expired = true;
  signal_loop(flag->loop);
}

// Lives on the asking method's stack, so the operation must be finished or cancelled before that
// method returns. `loop` stays first because the requests are initialised with it alone.
template <typename Result>
struct Request {
  pa_threaded_mainloop* loop;
  Result result{};
  bool done = false;
  bool failed = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* request = static_cast<Request<ServerDefaults>*>(userdata);
  if (info != nullptr) {
    request->result.sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
    request->result.source = info->default_source_name != nullptr ? info->default_source_name : "";
  } else {
    // A failure also counts as done below; otherwise the waiter would sleep until the time-out.
    request->failed = true;
  }
  request->done = true;
  signal_loop(request->loop);
}

// Called once per input with eol 0, then a last time without an entry: eol is positive at the end
// of the list and negative on failure.
void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* request = static_cast<Request<std::vector<SourceDescription>>*>(userdata);
  if (eol != 0) {
    request->failed = eol < 0;
    request->done = true;
    signal_loop(request->loop);
    return;
  }
  SourceDescription source;
  source.name = info->name != nullptr ? info->name : "";
  source.description = info->description != nullptr ? info->description : source.name;
  // A real input belongs to no output and carries the invalid index here.
  source.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
  source.sample_spec = info->sample_spec;
  request->result.push_back(std::move(source));
}

// Follows the same protocol as on_source_info(): entries first, then one closing call that wakes
// the waiter.
void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* request = static_cast<Request<std::vector<SinkDescription>>*>(userdata);
  if (eol != 0) {
    request->failed = eol < 0;
    request->done = true;
    signal_loop(request->loop);
    return;
  }
  SinkDescription sink;
  sink.name = info->name != nullptr ? info->name : "";
  sink.description = info->description != nullptr ? info->description : sink.name;
  sink.monitor_source = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
  sink.sample_spec = info->sample_spec;
  request->result.push_back(std::move(sink));
}

}  // namespace

// The callback is set and the connection begun before the loop's thread starts, so those steps
// need no lock. On an early return the destructor cleans up whatever exists by then.
std::unique_ptr<Session> Session::connect(const std::string& client_name, std::string& error) {
  std::unique_ptr<Session> self(new Session());
  self->loop_ = pa_threaded_mainloop_new();
  if (self->loop_ == nullptr) {
    error = "cannot create the sound server mainloop";
    return nullptr;
  }
  self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), client_name.c_str());
  if (self->context_ == nullptr) {
    error = "cannot create a sound server context";
    return nullptr;
  }
  pa_context_set_state_callback(self->context_, on_context_state, self->loop_);
  // Never start a sound server as a side effect: the user's session owns that.
  if (pa_context_connect(self->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = "cannot connect to the sound server: " + self->last_error();
    return nullptr;
  }
  if (pa_threaded_mainloop_start(self->loop_) < 0) {
    error = "cannot start the sound server mainloop";
    return nullptr;
  }

  pa_threaded_mainloop_lock(self->loop_);
  pa_context* context = self->context_;
  // Also ends on a failed or terminated context, so a refused connection is reported at once and
  // not after the full time-out. `answered` is false just when the time ran out.
  const bool answered = self->wait_locked([context] {
    pa_context_state_t state = pa_context_get_state(context);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  const bool ready = pa_context_get_state(context) == PA_CONTEXT_READY;
  if (!ready)
    error = answered ? "cannot connect to the sound server: " + self->last_error()
                     : "the sound server did not answer within " + std::to_string(server_timeout_ms) + " ms";
  // Must precede the failure return, since the destructor then stops the loop, which may not be
  // done with the lock held.
  pa_threaded_mainloop_unlock(self->loop_);
  if (!ready) return nullptr;
  return self;
}

Session::~Session() {
  if (loop_ != nullptr) {
    pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
      // Removed first, so that the disconnect no longer calls back into the loop.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // Stopping waits for the loop's thread to end, and that thread needs the lock to get there.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  } else if (context_ != nullptr) {
    pa_context_unref(context_);
  }
}

std::string Session::last_error() const { return pa_strerror(pa_context_errno(context_)); }

// The caller holds the lock; the wait releases it while asleep and has it again on waking. Any
// signal on the loop can wake it, including one meant for something else, so the condition is
// tested again each time.
bool Session::wait_locked(const std::function<bool()>& done, int timeout_ms) {
  if (done()) return true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  TimeoutFlag flag{loop_};
  struct timeval deadline;
  // The default 5000 ms becomes 5000000 microseconds after the present time.
  pa_timeval_add(pa_gettimeofday(&deadline), static_cast<pa_usec_t>(timeout_ms) * PA_USEC_PER_MSEC);
  pa_time_event* timer = api->time_new(api, &deadline, on_timeout, &flag);
  while (!done() && !flag.expired) pa_threaded_mainloop_wait(loop_);
  // Freed before `flag` leaves the stack, so on_timeout() cannot write to it later.
  api->time_free(timer);
  // Asked once more, so a reply that arrives together with the time-out still counts as success.
  return done();
}

// `done` is a reference because the callback sets it during the wait; a copy would stay false. The
// operation's reference is released here in both outcomes.
bool Session::run_operation(pa_operation* operation, const bool& done) {
  if (operation == nullptr) return false;
  const bool finished = wait_locked([&done] { return done; });
  // After the cancel the callback no longer runs, so a late reply cannot write into the caller's
  // vanished request.
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

std::optional<ServerDefaults> Session::defaults(std::string& error) {
  Request<ServerDefaults> request{loop_};
  pa_threaded_mainloop_lock(loop_);
  const bool finished = run_operation(pa_context_get_server_info(context_, on_server_info, &request), request.done);
  pa_threaded_mainloop_unlock(loop_);
  // Two ways to fail: no reply in time, or a reply that reports an error.
  if (!finished || request.failed) {
    error = "the sound server did not tell its defaults: " + last_error();
    return std::nullopt;
  }
  return request.result;
}

std::optional<std::vector<SourceDescription>> Session::sources(std::string& error) {
  Request<std::vector<SourceDescription>> request{loop_};
  pa_threaded_mainloop_lock(loop_);
  const bool finished =
      run_operation(pa_context_get_source_info_list(context_, on_source_info, &request), request.done);
  pa_threaded_mainloop_unlock(loop_);
  if (!finished || request.failed) {
    error = "the sound server did not list its inputs: " + last_error();
    return std::nullopt;
  }
  // A member of a local is not moved by itself on return; without the move the whole list would be
  // copied.
  return std::move(request.result);
}

std::optional<std::vector<SinkDescription>> Session::sinks(std::string& error) {
  Request<std::vector<SinkDescription>> request{loop_};
  pa_threaded_mainloop_lock(loop_);
  const bool finished = run_operation(pa_context_get_sink_info_list(context_, on_sink_info, &request), request.done);
  pa_threaded_mainloop_unlock(loop_);
  if (!finished || request.failed) {
    error = "the sound server did not list its outputs: " + last_error();
    return std::nullopt;
  }
  return std::move(request.result);
}

}  // namespace kelvane::pulse
