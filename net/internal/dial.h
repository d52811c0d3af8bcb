#pragma once
// The steps of net::Dial, for tests that drive the two-family race with a
// connect step of their own.

#include <chrono>
#include <functional>
#include <vector>

#include "base/notification.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "net/net.h"

namespace chatrpc::net::internal {

// The other family's first attempt starts this long after the first family's
// first attempt began, unless the first family has failed before.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};
// Keep-alive: first probe after this idle time, then one per interval.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 9;

// A one-shot signal that the dial attempts still running are abandoned: a
// winner was found. Both a condition to wait on and a descriptor to poll.
// It also carries the dial's deadline, after which every attempt gives up
// by itself with kDialTimedOut.
class DialCancel {
 public:
  explicit DialCancel(std::chrono::steady_clock::time_point deadline =
                          std::chrono::steady_clock::time_point::max());
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  // False when the descriptor could not be made; the race then fails.
  bool valid() const { return fd_.valid(); }
  void Cancel();
  bool cancelled() const { return cancelled_.HasBeenNotified(); }
  // Waits until cancelled or until deadline; true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    return cancelled_.WaitUntil(deadline);
  }
  // Readable once cancelled.
  int fd() const { return fd_.get(); }
  // max() when the dial has no time limit.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  const std::chrono::steady_clock::time_point deadline_;
  UniqueFd fd_;
  base::Notification cancelled_;
};

// One connection attempt: a connected blocking socket, or the failure
// "dial tcp <endpoint>: <reason>". Must return soon after cancel is raised,
// and soon after cancel.deadline() has passed ("dial tcp <endpoint>: " and
// kDialTimedOut). Runs on a thread of the race, concurrently with the other
// list's attempts.
using ConnectStep =
    std::function<Result<UniqueFd>(const Endpoint&, DialCancel& cancel)>;

// The real attempt: a TCP connect bounded by cancel.deadline() alone (and
// the system's own limit).
Result<UniqueFd> ConnectTcp(const Endpoint& endpoint, DialCancel& cancel);

// Connects to one of addresses (non-empty). Those of the first address's
// family are tried one after another; those of the other family likewise,
// starting fallbackDelay after the first began or at once when the first
// family has failed. The first connection wins; the other list is abandoned
// and a connection it completes later is closed at once. An attempt due to
// begin at or after deadline fails with kDialTimedOut without being made;
// those running then give up by themselves (the step's rule). When every
// attempt fails, the failure is that of the first attempt of the first
// family. Returns only after both lists' threads have ended.
Result<UniqueFd> DialRace(const std::vector<Endpoint>& addresses,
                          const ConnectStep& step,
                          std::chrono::milliseconds fallbackDelay,
                          std::chrono::steady_clock::time_point deadline =
                              std::chrono::steady_clock::time_point::max());

// net::Dial with its connect step and delay given.
Result<UniqueFd> Dial(
    std::string_view network, std::string_view address, const ConnectStep& step,
    std::chrono::milliseconds fallbackDelay = kFallbackDelay,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

}  // namespace chatrpc::net::internal
