/*
 * Waits on a notification with the schedule's next due time as the deadline, then polls both
 * again.
 */
#include "client/internal/ticker.h"

#include <cassert>

namespace chatrpc::client::internal {

void Ticker::Take(Clock::time_point now) {
  assert(Waiting(now));
  // Integer division drops the partial period: 35 past start with period 10 gives (3 + 1) * 10 =
  // 40.
  next_ = start_ + ((now - start_) / period_ + 1) * period_;
}

Woken WaitForStopOrTick(base::Notification& done, Ticker& ticker,
                        std::minstd_rand& rng) {
  for (;;) {
    const Ticker::Clock::time_point now = Ticker::Clock::now();
    const bool stop = done.HasBeenNotified();
    const bool tick = ticker.Waiting(now);
    // Short-circuiting draws from rng only when both are ready; a lone stop returns at once.
    if (stop && (!tick || std::bernoulli_distribution(0.5)(rng))) {
      return Woken::kStop;
    }
    if (tick) {
      ticker.Take(now);
      return Woken::kTick;
    }
    (void)done.WaitUntil(ticker.NextDue());  // either outcome is re-checked
  }
}

}  // namespace chatrpc::client::internal
