/*
 * Checks when a failing holder marks the lock: an exception that unwinds through a held guard
 * poisons it, one thrown after unlock() does not. On a poisoned lock, lock() still gives the data
 * and reports the flag, while lock_or_panic() throws.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/poison_mutex.hpp"

namespace kelvane {
namespace {

TEST(PoisonMutex, AHolderThatFailsPoisonsTheLockForLaterHolders) {
  PoisonMutex<std::vector<int>> state;
  {
    auto locked = state.lock();
    EXPECT_FALSE(locked.poisoned);
    locked.guard->push_back(1);
  }
  EXPECT_FALSE(state.is_poisoned());

  // The exception is caught inside the thread, since one that left the thread function would end
  // the whole process.
  std::thread([&] {
    try {
      auto guard = state.lock_or_panic();
      guard->push_back(2);
      throw std::runtime_error("failed inside");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_TRUE(state.is_poisoned());

  auto locked = state.lock();
  EXPECT_TRUE(locked.poisoned);
  EXPECT_EQ(*locked.guard, (std::vector<int>{1, 2}));  // the data stays as the failed holder left it
  // This guard lives to the end of the test, so it is released by hand before the same thread
  // locks again.
  locked.guard.unlock();
  EXPECT_THROW(state.lock_or_panic(), Panic);
}

TEST(PoisonMutex, UnlockingBeforeAFailureDoesNotPoison) {
  PoisonMutex<int> state;
  try {
    auto guard = state.lock_or_panic();
    guard.unlock();
    throw std::runtime_error("after the lock was let go");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_poisoned());
}

}  // namespace
}  // namespace kelvane
