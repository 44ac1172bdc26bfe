// One call of the page to a native command, as the shell hands it over: name, arguments, and the handle that
// answers the page's promise exactly once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/app_handle.hpp"

namespace kelvane {

class ReplyHandle {
 public:
  // `deliver(ok, value)` resolves (ok) or rejects the page's promise; it may be called from any thread.
  using Deliver = std::function<void(bool ok, nlohmann::ordered_json value)>;

  ReplyHandle() = default;
  explicit ReplyHandle(Deliver deliver) : deliver_(std::move(deliver)) {}
  ReplyHandle(ReplyHandle&&) = default;
  ReplyHandle& operator=(ReplyHandle&&) = default;

  // Records keep the key order of their writers, so answers are ordered JSON.
  void resolve(nlohmann::ordered_json value) { answer(true, std::move(value)); }
  // The page receives the plain string, not an error object.
  void reject(const std::string& message) { answer(false, nlohmann::ordered_json(message)); }
  // Resolves (ok) or rejects with `value` as it is: how one handle passes on the answer given to another.
  void settle(bool ok, nlohmann::ordered_json value) { answer(ok, std::move(value)); }

  bool answered() const { return !deliver_; }

 private:
  void answer(bool ok, nlohmann::ordered_json value) {
    if (!deliver_) return;
    Deliver deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(ok, std::move(value));
  }
  Deliver deliver_;
};

using RawPayload = std::vector<std::uint8_t>;

struct PageCall {
  std::string name;
  // The page always sends one JSON value; a raw byte payload is possible on the bridge and refused by every
  // argument read.
  std::variant<nlohmann::json, RawPayload> arguments;
  ReplyHandle reply;
  std::shared_ptr<AppHandle> app;
};

// How the shell answers a call whose name is none of the program's or its extensions' commands.
inline std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace kelvane
