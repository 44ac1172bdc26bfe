#include "runtime/blocking_pool.hpp"

#include <algorithm>
#include <thread>

namespace kelvane {

void BlockingPool::post(UniqueTask task) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t number = next_number_++;
  queue_.push_back(Queued{number, std::move(task)});
  // Each idle thread takes one queued task; start a thread when the queue outgrows them.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_threads) return;  // queued; the next thread that is done takes it
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { worker_loop(); }).detach();
  } catch (...) {
    // The task was queued for the thread that did not start. A running thread may have taken it meanwhile,
    // and then it runs; otherwise it is taken back and refused, so that its owner can answer for it.
    lock.lock();
    --threads_;
    auto queued = std::find_if(queue_.begin(), queue_.end(), [number](const Queued& q) { return q.number == number; });
    if (queued == queue_.end()) return;
    UniqueTask refused = std::move(queued->task);
    queue_.erase(queued);
    lock.unlock();
    throw;
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_;
}

void BlockingPool::worker_loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(lock, keep_alive, [this] { return !queue_.empty(); });
      --idle_;
      if (!woke) {
        --threads_;
        return;
      }
    }
    UniqueTask task = std::move(queue_.front().task);
    queue_.pop_front();
    lock.unlock();
    task();
    task = UniqueTask();  // release what the task held before waiting again
    lock.lock();
  }
}

}  // namespace kelvane
