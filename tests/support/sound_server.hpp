// A private PulseAudio server for one test, reachable only through its own socket.
#pragma once

#include <map>
#include <string>

#include "support/child_process.hpp"

namespace kelvane::testing {

class PulseServer {
 public:
  // Starts the server with no devices; add them with the functions below.
  PulseServer();
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;

  // "unix:/tmp/.../native"
  std::string server_address() const { return "unix:" + socket_path_; }
  // The environment a client process needs to reach this server (PULSE_SERVER and a private runtime folder).
  std::map<std::string, std::string> client_environment() const;

  // pactl against this server; returns its standard output.
  std::string pactl(const std::vector<std::string>& args, int* status = nullptr) const;
  // A null sink (its monitor becomes a source); returns the module index.
  int add_null_sink(const std::string& name, const std::string& description = "");
  // A sine source at `frequency` Hz; returns the module index.
  int add_sine_source(const std::string& name, int frequency = 440);
  // A microphone that speaks a steady sine at `frequency` Hz, in periods as short as its reader asks for, as a
  // real one does (the server's own sine source hands out its sound in blocks of seconds): a tone played into a
  // sink of its own, read back through a plain source named `name`.
  void add_steady_tone_source(const std::string& name, int frequency = 440);
  // A sine tone at `frequency` Hz played on the sink `sink` (a program's playback stream); returns the module index.
  int play_sine(const std::string& sink, int frequency);
  void unload_module(int index);
  void set_default_sink(const std::string& name);
  void set_default_source(const std::string& name);

  // Ends the server (a test of what happens when the sound server goes away).
  void stop();

  // Points PULSE_SERVER of this process at the server for the object's life.
  class Use {
   public:
    explicit Use(const PulseServer& server);
    ~Use();

   private:
    std::map<std::string, std::pair<bool, std::string>> previous_;
  };

 private:
  TempDir dir_;
  std::string socket_path_;
  ChildProcess process_;
};

}  // namespace kelvane::testing
