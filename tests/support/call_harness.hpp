// Calls a native command the way the page does and waits for its one answer.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/page_call.hpp"
#include "commands/dispatch.hpp"

namespace kelvane::testing {

// A command's answer in comparable form: ok tells a resolved call from a rejected one, and value
// carries the result or the error.
struct Answer {
  bool ok = false;
  nlohmann::ordered_json value;
  bool operator==(const Answer&) const = default;
};

// Records events instead of sending them to a page.
class RecordingAppHandle : public AppHandle {
 public:
  explicit RecordingAppHandle(std::filesystem::path resource_dir = {}) : resource_dir_(std::move(resource_dir)) {}
  // An empty path, the constructor's default, stands for a missing resource directory and gives an
  // error.
  Result<std::filesystem::path> resource_dir() const override {
    if (resource_dir_.empty()) return make_error("no resource directory in this test");
    return resource_dir_;
  }
  void emit(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({event, payload});
  }
  // Returns a copy made under the lock, so a test can walk through the events while a command on
  // another thread is still emitting.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

// Starts the call and returns a future of its answer; an unknown name answers as the shell would.
inline std::future<Answer> start_call(const std::string& name,
                                      std::variant<nlohmann::json, RawPayload> args,
                                      std::shared_ptr<AppHandle> app = std::make_shared<RecordingAppHandle>()) {
  // The promise and the counter are shared with the reply closure because a command may answer
  // long after this function has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = std::make_shared<std::atomic<int>>(0);
  PageCall call;
  call.name = name;
  call.arguments = std::move(args);
  call.app = std::move(app);
  call.reply = ReplyHandle([promise, answered](bool ok, nlohmann::ordered_json value) {
    // fetch_add returns the count before the call, so the first reply sees 0 and fulfils the
    // promise. A second one sees 1 and is dropped, where another set_value would throw.
    if (answered->fetch_add(1) == 0) promise->set_value(Answer{ok, std::move(value)});
  });
  auto future = promise->get_future();
  // An unknown name is rejected through the same reply handle, so the caller gets it from the
  // future like any other answer.
  if (!dispatch_command(call)) call.reply.reject(unknown_command_text(name));
  return future;
}

inline Answer call_command(const std::string& name, std::variant<nlohmann::json, RawPayload> args,
                           std::shared_ptr<AppHandle> app = std::make_shared<RecordingAppHandle>(),
                           std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto future = start_call(name, std::move(args), std::move(app));
  // A call that times out is not cancelled. Its closure keeps the promise alive, so a late reply
  // is stored where nobody reads it.
  if (future.wait_for(timeout) != std::future_status::ready)
    return Answer{false, "test harness: no answer within the time-out"};
  return future.get();
}

}  // namespace kelvane::testing
