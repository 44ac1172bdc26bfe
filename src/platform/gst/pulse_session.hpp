// A connection to the sound server (PulseAudio protocol, which PipeWire's server also speaks) on a mainloop
// thread of its own, with the few synchronous questions the capture source and the device provider ask.
// Every wait for the server is bounded, so a server that hangs cannot hang a state change.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::pulse {

// How long one question to the server may take before it counts as failed.
constexpr int server_timeout_ms = 5000;

struct ServerDefaults {
  std::string sink;    // the default output ("" when the server has none)
  std::string source;  // the default input
};

struct SourceDescription {
  std::string name;
  std::string description;
  bool is_monitor = false;  // the monitor of an output's sound
  pa_sample_spec sample_spec{};
};

struct SinkDescription {
  std::string name;
  std::string description;
  std::string monitor_source;
  pa_sample_spec sample_spec{};
};

class Session {
 public:
  // Connects without ever starting a server of its own. On failure returns nothing and says why.
  static std::unique_ptr<Session> connect(const std::string& client_name, std::string& error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::optional<ServerDefaults> defaults(std::string& error);
  std::optional<std::vector<SourceDescription>> sources(std::string& error);
  std::optional<std::vector<SinkDescription>> sinks(std::string& error);

  // The mainloop lock; pa_stream calls and waits on streams happen under it.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The server's last error as text.
  std::string last_error() const;

  // Waits under the mainloop lock until `done()` holds or `timeout_ms` passes; false on time-out.
  bool wait_locked(const std::function<bool()>& done, int timeout_ms = server_timeout_ms);

 private:
  Session() = default;
  // Runs an introspection request under the lock and waits for its completion.
  bool run_operation(pa_operation* operation, const bool& done);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace kelvane::pulse
