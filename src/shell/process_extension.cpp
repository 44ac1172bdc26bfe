#include "shell/process_extension.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace kelvane::shell {

namespace {

namespace fs = std::filesystem;

struct RestartPlan {
  std::mutex mutex;
  bool requested = false;
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<fs::path> remove;
};

RestartPlan& plan() {
  static RestartPlan instance;
  return instance;
}

// The arguments this process was started with, from /proc/self/cmdline.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t end = raw.find('\0', at);
    arguments.emplace_back(raw.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return arguments;
}

class ProcessExtension : public Extension {
 public:
  std::string_view name() const override { return "process"; }

  void attach(Shell& shell) override {
    shell_ = &shell;
    // Taken now: after an update has swapped the program folder, /proc/self/exe names the moved old file,
    // while this path holds the new program.
    std::error_code error;
    executable_ = fs::read_symlink("/proc/self/exe", error).string();
    arguments_ = own_arguments();
  }

  bool handle(ExtensionCall& call) override {
    if (call.command != "restart") return false;
    if (executable_.empty() || ::access(executable_.c_str(), X_OK) != 0) {
      call.reply.reject("cannot restart: the program " + executable_ + " cannot be run");
      return true;
    }
    {
      RestartPlan& restart = plan();
      std::lock_guard lock(restart.mutex);
      restart.requested = true;
      restart.executable = executable_;
      restart.arguments = arguments_.empty() ? std::vector<std::string>{executable_} : arguments_;
    }
    call.reply.resolve(nullptr);
    // The window closes with the event loop; the new program starts once this one has wound down.
    shell_->exit();
    return true;
  }

 private:
  Shell* shell_ = nullptr;
  std::string executable_;
  std::vector<std::string> arguments_;
};

}  // namespace

std::unique_ptr<Extension> make_process_extension() { return std::make_unique<ProcessExtension>(); }

void remove_before_restart(fs::path folder) {
  RestartPlan& restart = plan();
  std::lock_guard lock(restart.mutex);
  restart.remove.push_back(std::move(folder));
}

void restart_if_requested() {
  RestartPlan& restart = plan();
  std::lock_guard lock(restart.mutex);
  // The replaced program goes whether or not the new one is started now.
  for (const fs::path& folder : restart.remove) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  restart.remove.clear();
  if (!restart.requested) return;
  std::vector<char*> argv;
  for (std::string& argument : restart.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::printf("[process] restarting %s\n", restart.executable.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::execve(restart.executable.c_str(), argv.data(), environ);
  std::fprintf(stderr, "[process] restart failed: cannot run %s: %s\n", restart.executable.c_str(),
               std::strerror(errno));
}

}  // namespace kelvane::shell
