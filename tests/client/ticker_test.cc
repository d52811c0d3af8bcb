#include "client/internal/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/notification.h"

namespace chatrpc::client::internal {
namespace {

using std::chrono::milliseconds;
using Clock = Ticker::Clock;

// Times in milliseconds after the ticker's start.
struct Step {
  int at;
  bool waiting;  // whether a tick is waiting at that moment; taken if so
};
struct ScheduleCase {
  std::string_view name;
  std::vector<Step> steps;
};
const ScheduleCase kScheduleCases[] = {
    {"nothing before the first period",
     {{0, false}, {499, false}, {500, true}}},
    {"a tick is taken once",
     {{500, true}, {500, false}, {999, false}, {1000, true}}},
    {"fixed schedule, not counted from the take",
     {{740, true}, {1000, true}, {1499, false}, {1500, true}}},
    // A poll from 500 to 1700: the 1000 tick waits, 1500 is dropped; the
    // next poll starts at once, and the one after that at 2000.
    {"a slow poll: one waiting tick, missed ones skipped",
     {{500, true}, {1700, true}, {1700, false}, {1999, false}, {2000, true}}},
    {"served late exactly on a point",
     {{1500, true}, {1999, false}, {2000, true}}},
};

TEST(Ticker, KeepsAFixedScheduleWithOneWaitingTick) {
  const Clock::time_point start{};
  for (const ScheduleCase& c : kScheduleCases) {
    SCOPED_TRACE(c.name);
    Ticker ticker(milliseconds(500), start);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      const Clock::time_point now = start + milliseconds(s.at);
      ASSERT_EQ(ticker.Waiting(now), s.waiting);
      if (s.waiting) ticker.Take(now);
    }
  }
}

TEST(WaitForStopOrTick, StopWithNoTickWaitingEndsAtOnce) {
  base::Notification done;
  Ticker ticker(std::chrono::hours(1), Clock::now());
  std::minstd_rand rng(1);
  std::jthread raiser([&] {
    std::this_thread::sleep_for(milliseconds(20));
    done.Notify();
  });
  EXPECT_EQ(WaitForStopOrTick(done, ticker, rng), Woken::kStop);
}

TEST(WaitForStopOrTick, TickWithNoStopIsTaken) {
  base::Notification done;
  Ticker ticker(milliseconds(10), Clock::now());
  std::minstd_rand rng(1);
  EXPECT_EQ(WaitForStopOrTick(done, ticker, rng), Woken::kTick);
  EXPECT_FALSE(ticker.Waiting(Clock::now() - milliseconds(1)));
}

TEST(WaitForStopOrTick, ChoosesAtRandomWhenBothAreReady) {
  base::Notification done;
  done.Notify();
  std::minstd_rand rng(7);
  int stops = 0, ticks = 0;
  for (int i = 0; i < 200; ++i) {
    // Started an hour ago: a tick is waiting every time.
    Ticker ticker(milliseconds(500), Clock::now() - std::chrono::hours(1));
    (WaitForStopOrTick(done, ticker, rng) == Woken::kStop ? stops : ticks)++;
  }
  EXPECT_GT(stops, 50);
  EXPECT_GT(ticks, 50);
}

}  // namespace
}  // namespace chatrpc::client::internal
