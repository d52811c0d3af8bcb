#pragma once
// The poller's clock: a periodic schedule that holds at most one waiting
// tick, and the wait for either that tick or the stop signal.

#include <chrono>
#include <random>

#include "base/notification.h"

namespace chatrpc::client::internal {

// Ticks fall due at start + period, start + 2 * period, ... A tick that falls
// due while an earlier one still waits is dropped; taking the waiting tick
// moves the next one to the first point of the schedule after the moment it
// is taken, so points missed meanwhile are skipped, not made up. Computed
// from the clock when asked, so an idle ticker costs nothing. One thread.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  Ticker(Clock::duration period, Clock::time_point start)
      : period_(period), start_(start), next_(start + period) {}

  bool Waiting(Clock::time_point now) const { return now >= next_; }
  Clock::time_point NextDue() const { return next_; }
  // REQUIRES: Waiting(now).
  void Take(Clock::time_point now);

 private:
  Clock::duration period_;
  Clock::time_point start_;
  Clock::time_point next_;
};

enum class Woken { kStop, kTick };

// Blocks until done is raised or ticker has a waiting tick, and takes what it
// returns. When both are ready the choice is made by rng, at random each
// time, so that neither is ever relied upon to come first.
Woken WaitForStopOrTick(base::Notification& done, Ticker& ticker,
                        std::minstd_rand& rng);

}  // namespace chatrpc::client::internal
