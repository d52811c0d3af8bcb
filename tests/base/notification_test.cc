#include "base/notification.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace chatrpc::base {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Notification, SetOnceStaysSetAndWakesEveryWaiter) {
  Notification done;
  EXPECT_FALSE(done.HasBeenNotified());
  EXPECT_FALSE(done.WaitUntil(Clock::now()));  // a deadline already past
  std::jthread a([&] { done.Wait(); });
  std::jthread b([&] {
    EXPECT_TRUE(done.WaitUntil(Clock::now() + std::chrono::minutes(1)));
  });
  done.Notify();
  a.join();
  b.join();
  done.Notify();
  EXPECT_TRUE(done.HasBeenNotified());
  // A wait that starts after the notification does not block.
  done.Wait();
  EXPECT_TRUE(done.WaitUntil(Clock::now() + std::chrono::minutes(1)));
}

TEST(Notification, WaitUntilReturnsAtTheDeadlineWhenNobodyNotifies) {
  Notification done;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(30);
  EXPECT_FALSE(done.WaitUntil(deadline));
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(done.HasBeenNotified());
}

// The waiter frees the notification as soon as its wait returns, while the
// notifier may still be inside Notify; under the address sanitizer a Notify
// that touched the object after setting it fails here.
TEST(Notification, WaiterMayDestroyItOnceItsWaitReturns) {
  for (int round = 0; round < 200; ++round) {
    auto done = std::make_unique<Notification>();
    std::jthread notifier([n = done.get()] { n->Notify(); });
    done->Wait();
    done.reset();
  }
}

}  // namespace
}  // namespace chatrpc::base
