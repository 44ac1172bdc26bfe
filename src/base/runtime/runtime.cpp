/*
 * Starts the worker threads of the shared io_context and words the texts for tasks that panicked
 * or were cancelled.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

#include "support/debug_form.hpp"

namespace kelvane {

Runtime& Runtime::global() {
  // Never destroyed: detached tasks and blocking threads may still run while the process exits.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// The work guard exists before the threads start, since run() returns at once on a context without
// work. hardware_concurrency may give 0, which becomes one worker.
Runtime::Runtime() : keep_running_(asio::make_work_guard(io_)) {
  unsigned count = std::max(1u, std::thread::hardware_concurrency());
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers_.emplace_back([this] { io_.run(); });
    workers_.back().detach();
  }
}

// An exception outside std::exception, or a Panic without a message, gives the bare prefix.
std::string describe_panicked_task(unsigned long long task_id, const std::exception_ptr& failure) {
  std::string prefix = "task " + std::to_string(task_id) + " panicked";
  try {
    std::rethrow_exception(failure);
  } catch (const Panic& panic) {
    if (!panic.has_message()) return prefix;
    return prefix + " with message " + string_literal(panic.what());
  } catch (const std::exception& error) {
    return prefix + " with message " + string_literal(error.what());
  } catch (...) {
    return prefix;
  }
}

std::string describe_cancelled_task(unsigned long long task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

}  // namespace kelvane
