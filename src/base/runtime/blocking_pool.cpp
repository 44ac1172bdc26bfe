#include "runtime/blocking_pool.hpp"

#include <thread>

namespace kelvane {

void BlockingPool::post(UniqueTask task) {
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(std::move(task));
  // Each idle thread takes one queued task; start a thread when the queue outgrows them.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (threads_ >= max_threads) return;  // queued; the next thread that is done takes it
  ++threads_;
  lock.unlock();
  std::thread([this] { worker_loop(); }).detach();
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
    UniqueTask task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = UniqueTask();  // release what the task held before waiting again
    lock.lock();
  }
}

}  // namespace kelvane
