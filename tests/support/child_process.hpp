// A program the test starts and stops: spawned with its own environment additions, killed with its process
// group when the object ends.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace kelvane::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv` with the current environment plus `env`; stdout/stderr go to `log_path` when given.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& log_path = "", int keep_fd = -1);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM (then SIGKILL after `grace_ms`) and reaps; returns the exit status as waitpid gives it.
  int stop(int grace_ms = 2000);
  // Waits at most `timeout_ms` for the process to end by itself; -1 when it did not.
  int wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A fresh folder under /tmp, removed with everything in it when the object ends.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelvane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command to its end and gives its standard output; the exit status goes to `status` when given.
std::string run_and_capture(const std::vector<std::string>& argv, int* status = nullptr,
                            const std::map<std::string, std::string>& env = {});

// CPU seconds (user and system) of this process's threads whose name begins with `prefix`. GStreamer names a
// streaming thread after its element and pad ("preview_queue:src", cut to 15 characters by the system).
double threads_cpu_seconds(const std::string& prefix);

}  // namespace kelvane::testing
