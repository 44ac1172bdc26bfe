// A mutex that owns its data and remembers when a holder failed while holding it, so that later holders know
// the data may be half-changed. The shared state of the program (the stream, the preview slot, the presence)
// lives in such objects, each created on first use.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

#include "support/panic.hpp"

namespace kelvane {

inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";
// What a holder that insists on the lock reports when it finds it poisoned.
inline constexpr const char* poisoned_unwrap_text = "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

template <typename T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }

    T& operator*() const { return owner_->data_; }
    T* operator->() const { return &owner_->data_; }
    bool owns_lock() const { return owner_ != nullptr; }

    // Lets the lock go before the guard's end; a failure that is unwinding through the holder poisons it.
    void unlock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_lock_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
      owner_ = nullptr;
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), exceptions_at_lock_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_at_lock_;
  };

  struct Locked {
    Guard guard;
    bool poisoned;
  };

  // Takes the lock; `poisoned` tells whether an earlier holder failed inside. The guard is valid either way.
  Locked lock() {
    mutex_.lock();
    Guard guard(this);
    return Locked{std::move(guard), poisoned_};
  }

  // Takes the lock, or fails the calling work as a panic when the lock is poisoned.
  Guard lock_or_panic() {
    Locked locked = lock();
    if (locked.poisoned) {
      locked.guard.unlock();
      throw Panic(poisoned_unwrap_text);
    }
    return std::move(locked.guard);
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T data_{};
};

}  // namespace kelvane
