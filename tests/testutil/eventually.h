#pragma once
// Bounded waits: the one bound, and a wait for a condition that comes about
// by others' doing.

#include <chrono>
#include <thread>

namespace chatrpc::testutil {

// Bound on any single wait for another thread, process or end of a
// connection in these tests.
inline constexpr std::chrono::seconds kWait{10};

// Polls fn every 20 ms until it returns true or timeout passes.
template <class Fn>
bool Eventually(Fn fn, std::chrono::milliseconds timeout = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace chatrpc::testutil
