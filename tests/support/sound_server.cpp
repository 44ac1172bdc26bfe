/*
 * Runs a private PulseAudio server in a temporary folder and controls it through pactl. The
 * constructor returns only when the server answers, so sinks and sources can be added at once.
 * Modules are loaded by command and identified by the index that pactl prints. Use points this
 * process's PulseAudio clients at the server and later restores the earlier environment.
 */
#include "support/sound_server.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace kelvane::testing {

PulseServer::PulseServer() : dir_("kelvane-pulse"), socket_path_(dir_.file("native")) {
  // Runtime files, state and home all lie in the temporary folder, which keeps the server apart
  // from the user's own sound setup and configuration.
  std::map<std::string, std::string> env = {
      {"PULSE_RUNTIME_PATH", dir_.path()}, {"PULSE_STATE_PATH", dir_.path()}, {"HOME", dir_.path()}};
  process_ = ChildProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=yes",
                           "--use-pid-file=no", "--log-target=stderr",
                           "--load=module-native-protocol-unix socket=" + socket_path_ + " auth-anonymous=1"},
                          env, dir_.file("server.log"));
  // Up to 100 rounds with pauses of 50 ms, about five seconds plus the time pactl takes. The
  // socket file can exist before the server answers, so a successful "info" is required as well.
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat st;
    if (::stat(socket_path_.c_str(), &st) == 0) {
      int status = 0;
      pactl({"info"}, &status);
      if (status == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("pulseaudio did not start (log in " + dir_.file("server.log") + ")");
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::stop() { process_.stop(); }

std::map<std::string, std::string> PulseServer::client_environment() const {
  return {{"PULSE_SERVER", server_address()}, {"PULSE_RUNTIME_PATH", dir_.path()}};
}

// The server is named on the command line, so these calls reach it even when no Use is active.
std::string PulseServer::pactl(const std::vector<std::string>& args, int* status) const {
  std::vector<std::string> argv = {"pactl", "--server=" + server_address()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_and_capture(argv, status);
}

namespace {
// Reads the index that load-module prints: "23\n" gives 23, as stoi stops at the newline. Output
// without a leading number, such as the empty text after a failure, becomes an error naming what
// was being loaded.
int module_index(const std::string& output, const std::string& what) {
  try {
    return std::stoi(output);
  } catch (...) {
    throw std::runtime_error("pactl load-module failed for " + what + ": " + output);
  }
}
}  // namespace

int PulseServer::add_null_sink(const std::string& name, const std::string& description) {
  std::vector<std::string> args = {"load-module", "module-null-sink", "sink_name=" + name};
  if (!description.empty()) args.push_back("sink_properties=device.description=" + description);
  return module_index(pactl(args), name);
}

int PulseServer::add_sine_source(const std::string& name, int frequency) {
  return module_index(
      pactl({"load-module", "module-sine-source", "source_name=" + name, "frequency=" + std::to_string(frequency)}),
      name);
}

// Built from three modules: a null sink, a sine played into it, and a source remapped from the
// sink's monitor. For "mic" these are "mic_feed" and "mic_feed.monitor". The sink has to come
// first because the other two refer to it by name. The indices are not returned, so the caller has
// none to pass to unload_module.
void PulseServer::add_steady_tone_source(const std::string& name, int frequency) {
  const std::string feed = name + "_feed";
  add_null_sink(feed);
  play_sine(feed, frequency);
  module_index(pactl({"load-module", "module-remap-source", "master=" + feed + ".monitor", "source_name=" + name,
                      "source_properties=device.description=" + name}),
               name);
}

int PulseServer::play_sine(const std::string& sink, int frequency) {
  return module_index(
      pactl({"load-module", "module-sine", "sink=" + sink, "frequency=" + std::to_string(frequency)}), "a tone on " + sink);
}

void PulseServer::unload_module(int index) { pactl({"unload-module", std::to_string(index)}); }
void PulseServer::set_default_sink(const std::string& name) { pactl({"set-default-sink", name}); }
void PulseServer::set_default_source(const std::string& name) { pactl({"set-default-source", name}); }

PulseServer::Use::Use(const PulseServer& server) {
  for (const auto& [key, value] : server.client_environment()) {
    const char* old = std::getenv(key.c_str());
    // The flag tells an unset variable from an empty one, so the destructor knows whether to set
    // or unset it.
    previous_[key] = {old != nullptr, old != nullptr ? old : ""};
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

PulseServer::Use::~Use() {
  for (const auto& [key, old] : previous_) {
    if (old.first) ::setenv(key.c_str(), old.second.c_str(), 1);
    else ::unsetenv(key.c_str());
  }
}

}  // namespace kelvane::testing
