#pragma once
// Notification: a one-shot event that carries no value. Notify sets it (a
// later Notify changes nothing) and it stays set; setting it wakes every
// waiter, and a wait that starts after it was set returns at once. Any
// thread.
//
// Built on a futex word rather than a lock and a condition variable: a
// condition variable must be signalled under its lock (a waiter may destroy
// it the moment it can take the lock), and the woken thread then blocks once
// more on that lock; on a busy machine these extra sleeps and wake-ups cost
// more than the rest of a remote call. Here Notify makes a system call only
// when someone sleeps, and touches nothing of the object once the word is
// set, so a waiter may destroy it as soon as its wait returns.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

#include "base/version.h"

namespace chatrpc::base {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() {
    // Release: what the notifier wrote before is seen by every waiter.
    if (state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) {
      // Passes the address to the kernel and reads nothing from it. (A
      // reused address can at worst see a spurious wake-up, which every
      // futex waiter allows for.)
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_),
              FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }
  }
  bool HasBeenNotified() const {
    return state_.load(std::memory_order_acquire) == kSet;
  }
  void Wait() { (void)Await(nullptr); }
  // Waits until notified or deadline passes; true when notified.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    // An absolute futex time counts on CLOCK_MONOTONIC, steady_clock's own.
    const auto since = deadline.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = static_cast<time_t>(secs.count());
    at.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs)
            .count());
    return Await(&at);
  }

 private:
  static constexpr uint32_t kUnset = 0, kSleeping = 1, kSet = 2;

  // deadline: absolute, or nullptr for none. True when notified.
  bool Await(const timespec* deadline) {
    uint32_t s = state_.load(std::memory_order_acquire);
    while (s != kSet) {
      // Announce the sleep, so that Notify knows to wake; a failed exchange
      // leaves the word's value in s and is looked at again.
      if (s == kUnset && !state_.compare_exchange_weak(
                             s, kSleeping, std::memory_order_acquire)) {
        continue;
      }
      // Returns at once if the word is no longer kSleeping, and at times for
      // no reason: the word is read again either way.
      const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_),
                             FUTEX_WAIT_BITSET_PRIVATE, kSleeping, deadline,
                             nullptr, FUTEX_BITSET_MATCH_ANY);
      const bool timedOut = r != 0 && errno == ETIMEDOUT;
      s = state_.load(std::memory_order_acquire);
      if (timedOut) break;
    }
    return s == kSet;
  }

  std::atomic<uint32_t> state_{kUnset};
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
};

}  // namespace chatrpc::base
