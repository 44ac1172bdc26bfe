// Threads for work that blocks (media, window system, files). Grows on demand up to a bound and lets idle
// threads go after a while, so a long wait in one work never holds up another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "runtime/unique_task.hpp"

namespace kelvane {

class BlockingPool {
 public:
  static constexpr std::size_t max_threads = 512;
  static constexpr std::chrono::seconds keep_alive{10};

  BlockingPool() = default;
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `task` on a pool thread. When the task needs a new thread and none can be started, throws the
  // failure (std::system_error) and the task is dropped unrun: a task is either run once or refused.
  void post(UniqueTask task);

  std::size_t thread_count() const;

 private:
  struct Queued {
    std::uint64_t number;
    UniqueTask task;
  };

  void worker_loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  std::uint64_t next_number_ = 0;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace kelvane
