// An impossible state inside a work: the work cannot go on and the page sees the command's join text,
// "task N panicked with message \"...\"" (or "task N panicked" without a message).
#pragma once

#include <stdexcept>
#include <string>

namespace kelvane {

class Panic : public std::runtime_error {
 public:
  explicit Panic(std::string message) : std::runtime_error(std::move(message)), has_message_(true) {}
  Panic() : std::runtime_error(""), has_message_(false) {}
  bool has_message() const { return has_message_; }

 private:
  bool has_message_;
};

// The text of a task ended by a panic, without the surrounding join text.
// `task_id` is the run time's task number.
std::string describe_panicked_task(unsigned long long task_id, const std::exception_ptr& failure);
std::string describe_cancelled_task(unsigned long long task_id);

}  // namespace kelvane
