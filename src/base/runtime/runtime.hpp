// The asynchronous run time of the command bodies: a few worker threads running coroutines, and a pool for
// blocking work. Created on first use and kept for the life of the process.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "support/panic.hpp"
#include "support/result.hpp"

namespace kelvane {

template <typename T>
using Task = asio::awaitable<T>;

// What a blocking work gave: its value, or the run time's description of a task that did not end normally
// ("task 7 panicked with message \"...\"").
template <typename T>
using Joined = Result<T>;

// Stands in for the value of a blocking work that returns nothing.
struct Unit {};

class Runtime {
 public:
  static Runtime& global();

  asio::any_io_executor executor() { return io_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }

  std::uint64_t next_task_id() { return next_task_id_.fetch_add(1, std::memory_order_relaxed); }

  // Starts a coroutine on the workers; nothing waits for it and nothing cancels it.
  void spawn_detached(Task<void> task) { asio::co_spawn(io_, std::move(task), asio::detached); }

  // Runs `work` on the blocking pool and resumes the awaiting coroutine on its own executor with the result.
  // A work that throws ends as a panicked task, described as the join texts expect.
  template <typename F>
  auto spawn_blocking(F work) -> Task<Joined<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit,
                                                                std::invoke_result_t<F&>>>>;

 private:
  Runtime();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> next_task_id_{1};
};

template <typename F>
auto Runtime::spawn_blocking(F work)
    -> Task<Joined<std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, Unit, std::invoke_result_t<F&>>>> {
  using Raw = std::invoke_result_t<F&>;
  using Value = std::conditional_t<std::is_void_v<Raw>, Unit, Raw>;
  const std::uint64_t task_id = next_task_id();

  auto initiation = [this, task_id, work = std::move(work)](auto handler) mutable {
    // The handler is given the one outcome on its own executor: the work's, or, when the pool cannot take the
    // work at all (no thread can be started), that of a task that panicked with the pool's failure.
    auto pending = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
    auto complete = [pending](Joined<Value> outcome) {
      auto executor = asio::get_associated_executor(**pending);
      asio::post(executor, [handler = std::move(**pending), outcome = std::move(outcome)]() mutable {
        handler(std::move(outcome));
      });
    };
    try {
      blocking_.post([task_id, work = std::move(work), complete]() mutable {
        std::optional<Joined<Value>> outcome;
        try {
          if constexpr (std::is_void_v<Raw>) {
            work();
            outcome.emplace(Value{});
          } else {
            outcome.emplace(work());
          }
        } catch (...) {
          outcome.emplace(make_error(describe_panicked_task(task_id, std::current_exception())));
        }
        complete(std::move(*outcome));
      });
    } catch (...) {
      complete(Joined<Value>(make_error(describe_panicked_task(task_id, std::current_exception()))));
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Joined<Value>)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace kelvane
