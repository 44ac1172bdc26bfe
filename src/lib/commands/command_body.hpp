// The common shape of a command body: decode, hand the blocking work to the pool, wait, answer by the reply
// convention (a value as JSON, null for none, a failure as its plain text).
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/page_call.hpp"
#include "runtime/runtime.hpp"
#include "support/result.hpp"

namespace kelvane {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view join_task_text = "Failed to join task: ";
inline constexpr std::string_view task_join_error_text = "Task join error: ";
inline constexpr std::string_view join_export_task_text = "Failed to join export task: ";
inline constexpr std::string_view join_read_task_text = "Failed to join read task: ";

// The answer of a work that did not exist in this build; the issue that brings the work replaces it.
inline constexpr const char* not_available_text = "not available in this build";

// JSON forms of the answers. Records give theirs by a `write_json` overload next to their definition.
inline OrderedJson to_reply(const Unit&) { return nullptr; }
inline OrderedJson to_reply(const std::string& text) { return text; }
template <typename T>
auto to_reply(const T& record) -> decltype(write_json(record)) {
  return write_json(record);
}
template <typename T>
OrderedJson to_reply(const std::vector<T>& list) {
  OrderedJson array = OrderedJson::array();
  for (const T& element : list) array.push_back(to_reply(element));
  return array;
}

inline void answer(ReplyHandle& reply, const Status& status) {
  if (status) reply.resolve(nullptr);
  else reply.reject(status.error());
}
template <typename T>
void answer(ReplyHandle& reply, const Result<T>& outcome) {
  if (outcome) reply.resolve(to_reply(*outcome));
  else reply.reject(outcome.error());
}
template <typename T>
void answer_value(ReplyHandle& reply, const T& value) {
  reply.resolve(to_reply(value));
}

// What a blocking work gave, answered to the page: failure texts unchanged, values as JSON.
template <typename T>
void answer_work(ReplyHandle& reply, const T& value) {
  if constexpr (std::is_same_v<T, Status>) answer(reply, value);
  else if constexpr (requires { value.ok(); value.error(); }) answer(reply, value);
  else answer_value(reply, value);
}

// Runs `work` on the blocking pool and answers the call; a work that ends abnormally answers
// `join_text` followed by the run time's description of the task.
template <typename F>
Task<void> answer_blocking(ReplyHandle& reply, std::string_view join_text, F work) {
  auto joined = co_await Runtime::global().spawn_blocking(std::move(work));
  if (!joined) {
    reply.reject(std::string(join_text) + joined.error());
    co_return;
  }
  answer_work(reply, *joined);
}

// Rejects the call with the decoding text when `decoded` failed; true when the call was answered.
template <typename T>
bool reject_if_failed(PageCall& call, const Result<T>& decoded) {
  if (decoded) return false;
  call.reply.reject(decoded.error());
  return true;
}

}  // namespace kelvane
