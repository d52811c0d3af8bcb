// Dialing: the two-family race of connection attempts, and the options of
// a connected socket.

#include "net/internal/dial.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "net/net.h"

namespace chatrpc::net {
namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

Status DialFailure(const Endpoint& e, std::string_view reason) {
  return Status::Error("dial tcp " + e.ToString() + ": " + std::string(reason));
}

// The poll timeout, in whole milliseconds rounded up, that ends no earlier
// than deadline: -1 for none, 0 once it has passed.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

DialCancel::DialCancel(Clock::time_point deadline)
    : deadline_(deadline), fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void DialCancel::Cancel() {
  cancelled_.Notify();
  const uint64_t one = 1;
  // The counter cannot overflow from one add; a failure leaves cancelled_,
  // which every step also checks between attempts.
  (void)!write(fd_.get(), &one, sizeof one);
}

Result<UniqueFd> ConnectTcp(const Endpoint& endpoint, DialCancel& cancel) {
  // Non-blocking while connecting so that an abandoned attempt can be left
  // at once instead of waiting for the system's own connect limit.
  UniqueFd fd(socket(endpoint.family(),
                     SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd.valid()) return DialFailure(endpoint, base::ErrnoText(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr),
              endpoint.len) != 0) {
    if (errno != EINPROGRESS)
      return DialFailure(endpoint, base::ErrnoText(errno));
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    for (;;) {
      // Worked out again after each wake-up, so that an interrupted poll
      // does not start the wait over.
      const int n = poll(fds, 2, PollTimeout(cancel.deadline()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return DialFailure(endpoint, base::ErrnoText(errno));
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) return DialFailure(endpoint, "abandoned");
      // Nothing ready: the time ran out. A connection that completes at
      // this moment is closed with fd, unused.
      if (n == 0 && Clock::now() >= cancel.deadline()) {
        return DialFailure(endpoint, kDialTimedOut);
      }
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
      err = errno;
    }
    if (err != 0) return DialFailure(endpoint, base::ErrnoText(err));
  }
  // Connected: reads and writes block from here on.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return DialFailure(endpoint, base::ErrnoText(errno));
  }
  return fd;
}

namespace {

// What the two lists of a race share.
struct RaceState {
  base::Mutex mu;
  base::CondVar changed;
  // Set by the first list that connects; stays set (even once moved from),
  // so a later connection sees it and is closed.
  std::optional<UniqueFd> winner CHATRPC_GUARDED_BY(mu);
  bool done[2] CHATRPC_GUARDED_BY(mu) = {false, false};
  // When the first list's first attempt began: the fallback's delay counts
  // from here, not from the moment its thread was asked to start.
  std::optional<Clock::time_point> primaryBegan CHATRPC_GUARDED_BY(mu);
  Status failure[2] CHATRPC_GUARDED_BY(mu);  // each list's first failure
};

void RunList(const std::vector<Endpoint>& list, int index,
             const ConnectStep& step, DialCancel& cancel, RaceState& state) {
  if (index == 0) {
    base::MutexLock lock(state.mu);
    state.primaryBegan = Clock::now();
    state.changed.SignalAll();
  }
  Status first;
  for (const Endpoint& e : list) {
    if (cancel.cancelled()) break;
    if (Clock::now() >= cancel.deadline()) {
      // Neither this attempt nor the rest of the list is made.
      if (first.ok()) first = DialFailure(e, kDialTimedOut);
      break;
    }
    Result<UniqueFd> r = step(e, cancel);
    if (r.ok()) {
      base::MutexLock lock(state.mu);
      // A connection made after the other list won is closed here, when r
      // goes out of scope.
      if (!state.winner.has_value()) state.winner = std::move(r.value());
      state.done[index] = true;
      state.changed.SignalAll();
      return;
    }
    if (first.ok()) first = r.status();
  }
  base::MutexLock lock(state.mu);
  state.done[index] = true;
  state.failure[index] = first;
  state.changed.SignalAll();
}

}  // namespace

Result<UniqueFd> DialRace(const std::vector<Endpoint>& addresses,
                          const ConnectStep& step,
                          std::chrono::milliseconds fallbackDelay,
                          Clock::time_point deadline) {
  assert(!addresses.empty());
  std::vector<Endpoint> lists[2];
  for (const Endpoint& e : addresses) {
    lists[e.family() == addresses.front().family() ? 0 : 1].push_back(e);
  }

  DialCancel cancel(deadline);
  if (!cancel.valid())
    return Status::Error("dial tcp: " + base::ErrnoText(errno));
  RaceState state;
  std::optional<UniqueFd> won;
  Status failure;
  {
    // Destroyed in reverse order: the cancel is raised, then both threads
    // are joined, before the race's state goes away.
    std::jthread threads[2];
    struct CancelOnExit {
      DialCancel& c;
      ~CancelOnExit() { c.Cancel(); }
    } cancelOnExit{cancel};

    threads[0] =
        std::jthread([&] { RunList(lists[0], 0, step, cancel, state); });

    base::MutexLock lock(state.mu);
    if (lists[1].empty()) {
      state.done[1] = true;
    } else {
      while (!state.primaryBegan.has_value()) state.changed.Wait(state.mu);
      const Clock::time_point fallbackAt = *state.primaryBegan + fallbackDelay;
      while (!state.winner.has_value() && !state.done[0] &&
             state.changed.WaitUntil(state.mu, fallbackAt)) {
      }
      if (state.winner.has_value()) {
        state.done[1] = true;  // never started
      } else {
        threads[1] =
            std::jthread([&] { RunList(lists[1], 1, step, cancel, state); });
      }
    }
    while (!state.winner.has_value() && !(state.done[0] && state.done[1])) {
      state.changed.Wait(state.mu);
    }
    if (state.winner.has_value()) {
      won.emplace(std::move(*state.winner));
    } else {
      failure = state.failure[0];
    }
  }
  if (won.has_value()) return std::move(*won);
  return failure;
}

Result<UniqueFd> Dial(std::string_view network, std::string_view address,
                      const ConnectStep& step,
                      std::chrono::milliseconds fallbackDelay,
                      std::chrono::milliseconds timeout) {
  // Counted from here, so that a slow lookup uses up part of it.
  const Clock::time_point deadline = timeout > std::chrono::milliseconds::zero()
                                         ? Clock::now() + timeout
                                         : Clock::time_point::max();
  if (network != "tcp") {
    return Status::Error("dial " + std::string(network) + ": unknown network " +
                         std::string(network));
  }
  Result<std::vector<Endpoint>> endpoints = ResolveAddress(address);
  if (!endpoints.ok()) return endpoints.status().Prefixed("dial tcp: ");
  return DialRace(*endpoints, step, fallbackDelay, deadline);
}

}  // namespace internal

Result<UniqueFd> Dial(std::string_view network, std::string_view address,
                      std::chrono::milliseconds timeout) {
  return internal::Dial(network, address, internal::ConnectTcp,
                        internal::kFallbackDelay, timeout);
}

void ConfigureSocket(int fd) {
  using internal::kKeepAliveIdle, internal::kKeepAliveInterval,
      internal::kKeepAliveProbes;
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  // Each option is independent; the connection works without any of them.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace chatrpc::net
