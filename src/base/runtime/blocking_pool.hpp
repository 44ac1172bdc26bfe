// Threads for work that blocks (media, window system, files). Grows on demand up to a bound and lets idle
// threads go after a while, so a long wait in one work never holds up another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

  void post(UniqueTask task);

  std::size_t thread_count() const;

 private:
  void worker_loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<UniqueTask> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace kelvane
