// The network steps below Connect: splitting and resolving addresses,
// listening, writing everything, and the two-family race (with an injected
// connect step, so its timing needs no real routes).

#include "net/net.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "net/internal/dial.h"
#include "tests/testutil/full_backlog.h"
#include "tests/testutil/rpc_peer.h"
#include "tests/testutil/status_matchers.h"

namespace chatrpc::net::internal {
namespace {

using ::chatrpc::base::ErrnoText;
using ::chatrpc::testutil::Succeeds;

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::StartsWith;

struct SplitCase {
  std::string_view name, address;
  HostPort want;
  std::string_view error;  // the reason after "address <address>: "
};
const SplitCase kSplitCases[] = {
    {"name and port", "example.com:80", {"example.com", "80"}, ""},
    {"service name as port", "localhost:http", {"localhost", "http"}, ""},
    {"empty host is this machine", ":8080", {"", "8080"}, ""},
    {"bracketed ipv6", "[::1]:8080", {"::1", "8080"}, ""},
    {"bracketed ipv6 with zone", "[fe80::1%lo]:80", {"fe80::1%lo", "80"}, ""},
    {"empty port is split, refused later", "host:", {"host", ""}, ""},
    {"no colon", "localhost", {}, kMissingPort},
    {"unbracketed ipv6", "::1", {}, kTooManyColons},
    {"unbracketed ipv6 with port", "::1:80", {}, kTooManyColons},
    {"brackets without port", "[::1]", {}, kMissingPort},
    {"colons after brackets", "[::1]:80:90", {}, kTooManyColons},
    {"no closing bracket", "[::1:80", {}, kMissingBracket},
    {"open bracket inside host", "a[b:80", {}, kUnexpectedOpenBracket},
    {"close bracket inside host", "ab]:80", {}, kUnexpectedCloseBracket},
    {"bracket in port", "[::1]:8]0", {}, kUnexpectedCloseBracket},
};

TEST(SplitHostPort, SplitsAtLastColon) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(c.name);
    Result<HostPort> got = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_THAT(got, Succeeds());
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().text(), "address " + std::string(c.address) +
                                         ": " + std::string(c.error));
    }
  }
}

TEST(ResolveAddress, ReadsPortsAndLiterals) {
  struct Case {
    std::string_view address, want;
  };
  const Case cases[] = {
      {"127.0.0.1:0080", "127.0.0.1:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"[::1]:80", "[::1]:80"},
      {"127.0.0.1:http", "127.0.0.1:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::vector<Endpoint>> got = ResolveAddress(c.address);
    ASSERT_THAT(got, Succeeds());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().ToString(), c.want);
  }
}

TEST(ResolveAddress, EmptyHostIsThisMachine) {
  Result<std::vector<Endpoint>> got = ResolveAddress(":7");
  ASSERT_THAT(got, Succeeds());
  for (const Endpoint& e : *got) {
    EXPECT_THAT(e.ToString(), testing::AnyOf("127.0.0.1:7", "[::1]:7"));
  }
}

TEST(ResolveAddress, RefusesBadPortsAndUnknownHosts) {
  struct Case {
    std::string_view address, want;
  };
  const Case cases[] = {
      {"127.0.0.1:65536", "address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999999999999999999",
       "address 127.0.0.1:99999999999999999999: invalid port"},
      {"127.0.0.1:", "address 127.0.0.1:: unknown port"},
      {"127.0.0.1:no-such-service",
       "address 127.0.0.1:no-such-service: "
       "unknown port"},
      {"nohost.invalid:80", "lookup nohost.invalid: no such host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::vector<Endpoint>> got = ResolveAddress(c.address);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), c.want);
  }
}

TEST(LookupFailure, NamesTheHostAndReason) {
  EXPECT_EQ(LookupFailure("h", EAI_NONAME, 0), "lookup h: no such host");
  EXPECT_EQ(LookupFailure("h", EAI_SYSTEM, ECONNREFUSED),
            "lookup h: " + ErrnoText(ECONNREFUSED));
  EXPECT_EQ(LookupFailure("h", EAI_AGAIN, 0),
            std::string("lookup h: ") + gai_strerror(EAI_AGAIN));
}

TEST(Listen, BindsLiteralsAndNamesFailures) {
  Result<UniqueFd> v6 = Listen("::1", 0);
  ASSERT_THAT(v6, Succeeds());
  EXPECT_THAT(LocalAddress(v6->get()), StartsWith("[::1]:"));
  Result<UniqueFd> v4 = Listen("127.0.0.1", 0);
  ASSERT_THAT(v4, Succeeds());
  const std::string taken = LocalAddress(v4->get());
  const auto port =
      static_cast<uint16_t>(std::stoi(taken.substr(taken.rfind(':') + 1)));
  struct Case {
    std::string_view host;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"localhost", 0, "listen tcp localhost:0: not an IPv4 address"},
      {"::zz", 0, "listen tcp ::zz:0: not an IPv6 address"},
      {"127.0.0.1", port, "listen tcp " + taken + ": " + ErrnoText(EADDRINUSE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<UniqueFd> got = Listen(c.host, c.port);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), c.want);
  }
}

TEST(WriteAll, SendsEverythingThenReportsPeerGoneInSystemWords) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]), theirs(fds[1]);
  // Larger than a socket buffer takes at once, so the loop must go round;
  // a reader drains the far end meanwhile.
  const std::string bytes(1 << 20, 'x');
  std::future<std::size_t> drained = std::async(std::launch::async, [&] {
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(theirs.get(), buf, sizeof buf, 0);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
    }
  });
  std::size_t written = 0;
  ASSERT_EQ(WriteAll(mine.get(), bytes, &written), Status());
  EXPECT_EQ(written, bytes.size());
  (void)shutdown(mine.get(), SHUT_WR);
  EXPECT_EQ(drained.get(), bytes.size());

  theirs.Reset();
  EXPECT_EQ(WriteAll(mine.get(), "y", &written),
            Status::Error(ErrnoText(EPIPE)));
  EXPECT_EQ(written, 0u);
}

// An endpoint from a literal; the fakes below tell attempts apart by it.
Endpoint Ep(std::string_view address) {
  Result<std::vector<Endpoint>> r = ResolveAddress(address);
  EXPECT_TRUE(r.ok()) << address;
  return r.ok() ? r->front() : Endpoint{};
}

// A socket pair: one end handed out as a "connection", the other kept to
// see whether the race closed it.
struct Pair {
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      handed.Reset(fds[0]);
      kept.Reset(fds[1]);
      testutil::SetTimeouts(kept.get());
    }
  }
  UniqueFd handed, kept;
};

// A scripted connect step: per endpoint, what the attempt does, and a log of
// when each attempt started.
class FakeDialer {
 public:
  enum class Act {
    kConnect,
    kRefuse,
    kHangUntilCancelled,
    kConnectAfterCancel,
    kHangUntilDeadline
  };

  void On(const Endpoint& e, Act act) { acts_[e.ToString()] = act; }
  // The far end of the connection handed out for e.
  int KeptEnd(const Endpoint& e) {
    base::MutexLock lock(mu_);
    return pairs_[e.ToString()].kept.get();
  }
  int HandedEnd(const Endpoint& e) {
    base::MutexLock lock(mu_);
    auto it = handedFds_.find(e.ToString());
    return it == handedFds_.end() ? -1 : it->second;
  }

  ConnectStep Step() {
    return [this](const Endpoint& e, DialCancel& cancel) {
      return Attempt(e, cancel);
    };
  }

  std::vector<std::string> Started() {
    base::MutexLock lock(mu_);
    return started_;
  }
  Clock::time_point StartOf(const Endpoint& e) {
    base::MutexLock lock(mu_);
    return startTimes_.at(e.ToString());
  }
  bool WasCancelled(const Endpoint& e) {
    base::MutexLock lock(mu_);
    return cancelled_.count(e.ToString()) > 0;
  }

 private:
  Result<UniqueFd> Attempt(const Endpoint& e, DialCancel& cancel) {
    const std::string key = e.ToString();
    Act act;
    {
      base::MutexLock lock(mu_);
      started_.push_back(key);
      startTimes_[key] = Clock::now();
      act = acts_.at(key);
    }
    switch (act) {
      case Act::kConnect:
        return Hand(key);
      case Act::kRefuse:
        return Status::Error("dial tcp " + key + ": refused by fake");
      case Act::kHangUntilCancelled:
      case Act::kConnectAfterCancel:
        if (!cancel.WaitUntil(Clock::now() + testutil::kWait)) {
          return Status::Error("fake: never cancelled");
        }
        {
          base::MutexLock lock(mu_);
          cancelled_.insert(key);
        }
        if (act == Act::kConnectAfterCancel) return Hand(key);
        return Status::Error("dial tcp " + key + ": abandoned");
      case Act::kHangUntilDeadline:
        if (cancel.WaitUntil(cancel.deadline())) {
          return Status::Error("fake: cancelled before the deadline");
        }
        return Status::Error(std::string("dial tcp ")
                                 .append(key)
                                 .append(": ")
                                 .append(kDialTimedOut));
    }
    return Status::Error("unreachable");
  }

  Result<UniqueFd> Hand(const std::string& key) {
    base::MutexLock lock(mu_);
    Pair& p = pairs_[key];
    handedFds_[key] = p.handed.get();
    return std::move(p.handed);
  }

  std::map<std::string, Act> acts_;  // set before the race, then only read
  base::Mutex mu_;
  std::map<std::string, Pair> pairs_ CHATRPC_GUARDED_BY(mu_);
  std::map<std::string, int> handedFds_ CHATRPC_GUARDED_BY(mu_);
  std::vector<std::string> started_ CHATRPC_GUARDED_BY(mu_);
  std::map<std::string, Clock::time_point> startTimes_ CHATRPC_GUARDED_BY(mu_);
  std::set<std::string> cancelled_ CHATRPC_GUARDED_BY(mu_);
};

// Runs the race on a thread so that a race that never ends fails the test.
Result<UniqueFd> RaceWithin(
    const std::vector<Endpoint>& addresses, const ConnectStep& step,
    milliseconds delay, Clock::time_point deadline = Clock::time_point::max()) {
  auto f = std::async(std::launch::async, [&] {
    return DialRace(addresses, step, delay, deadline);
  });
  if (f.wait_for(testutil::kWait * 2) != std::future_status::ready) {
    ADD_FAILURE() << "race did not end";
    std::abort();  // the race's threads still use this frame
  }
  return f.get();
}

constexpr milliseconds kNever{3'600'000};

TEST(DialRace, FallbackStartsAfterDelayWhilePrimaryHangs) {
  const Endpoint v6 = Ep("[::1]:1"), v4 = Ep("127.0.0.1:1");
  FakeDialer d;
  d.On(v6, FakeDialer::Act::kHangUntilCancelled);
  d.On(v4, FakeDialer::Act::kConnect);
  (void)d.KeptEnd(v4);

  const Clock::time_point before = Clock::now();
  Result<UniqueFd> got = RaceWithin({v6, v4}, d.Step(), kFallbackDelay);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->get(), d.HandedEnd(v4));
  EXPECT_EQ(d.Started(), (std::vector<std::string>{"[::1]:1", "127.0.0.1:1"}));
  // The race notes the first attempt's start a moment before the fake does,
  // so measure from before the race.
  EXPECT_GE(d.StartOf(v4) - before, kFallbackDelay);
  // The hanging attempt was abandoned, not waited out.
  EXPECT_TRUE(d.WasCancelled(v6));
}

TEST(DialRace, FallbackStartsAtOnceWhenPrimaryFails) {
  const Endpoint a = Ep("127.0.0.1:1"), b = Ep("127.0.0.2:1"),
                 v6 = Ep("[::1]:1");
  FakeDialer d;
  d.On(a, FakeDialer::Act::kRefuse);
  d.On(b, FakeDialer::Act::kRefuse);
  d.On(v6, FakeDialer::Act::kConnect);
  (void)d.KeptEnd(v6);

  // With a delay of an hour, only the primary failures can start it.
  Result<UniqueFd> got = RaceWithin({a, b, v6}, d.Step(), kNever);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->get(), d.HandedEnd(v6));
  EXPECT_EQ(d.Started(), (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:1",
                                                   "[::1]:1"}));
}

TEST(DialRace, TriesOneListInOrderAndStopsAtFirstConnection) {
  const Endpoint a = Ep("127.0.0.1:1"), b = Ep("127.0.0.2:1"),
                 c = Ep("127.0.0.3:1"), v6 = Ep("[::1]:1");
  FakeDialer d;
  d.On(a, FakeDialer::Act::kRefuse);
  d.On(b, FakeDialer::Act::kConnect);
  d.On(c, FakeDialer::Act::kConnect);
  d.On(v6, FakeDialer::Act::kConnect);
  (void)d.KeptEnd(b);

  Result<UniqueFd> got = RaceWithin({a, b, c, v6}, d.Step(), kNever);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->get(), d.HandedEnd(b));
  EXPECT_EQ(d.Started(),
            (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:1"}));
}

TEST(DialRace, EveryAttemptFailingReportsFirstPrimaryFailure) {
  const Endpoint v6a = Ep("[::1]:1"), v6b = Ep("[::2]:1"),
                 v4 = Ep("127.0.0.1:1");
  FakeDialer d;
  d.On(v6a, FakeDialer::Act::kRefuse);
  d.On(v6b, FakeDialer::Act::kRefuse);
  d.On(v4, FakeDialer::Act::kRefuse);

  // Delay 0: the fallback fails alongside, possibly first.
  Result<UniqueFd> got = RaceWithin({v6a, v6b, v4}, d.Step(), milliseconds(0));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().text(), "dial tcp [::1]:1: refused by fake");
  EXPECT_EQ(d.Started().size(), 3u);
}

TEST(DialRace, LateConnectionOfLoserIsClosedAtOnce) {
  const Endpoint v4 = Ep("127.0.0.1:1"), v6 = Ep("[::1]:1");
  FakeDialer d;
  d.On(v4, FakeDialer::Act::kConnectAfterCancel);
  d.On(v6, FakeDialer::Act::kConnect);
  const int loserFar = d.KeptEnd(v4);
  const int winnerFar = d.KeptEnd(v6);

  Result<UniqueFd> got = RaceWithin({v4, v6}, d.Step(), milliseconds(0));
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->get(), d.HandedEnd(v6));
  // The loser's connection is already closed: its far end reads the end.
  char c;
  EXPECT_EQ(recv(loserFar, &c, 1, 0), 0);
  // The winner's is open: no end of stream, just nothing to read yet.
  EXPECT_EQ(recv(winnerFar, &c, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// The first family's first attempt runs into the deadline; the attempts
// due after it, in its own list and in the other family's (held back by an
// hour's delay until the first list is done), are not made, and the failure
// is the first attempt's.
TEST(DialRace, AttemptsDueAfterTheDeadlineAreNotMade) {
  const Endpoint v6a = Ep("[::1]:1"), v6b = Ep("[::2]:1"),
                 v4 = Ep("127.0.0.1:1");
  FakeDialer d;
  d.On(v6a, FakeDialer::Act::kHangUntilDeadline);
  d.On(v6b, FakeDialer::Act::kConnect);
  d.On(v4, FakeDialer::Act::kConnect);
  Result<UniqueFd> got = RaceWithin({v6a, v6b, v4}, d.Step(), kNever,
                                    Clock::now() + milliseconds(100));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().text(), "dial tcp [::1]:1: i/o timeout");
  EXPECT_EQ(d.Started(), std::vector<std::string>{"[::1]:1"});
}

// A connect the other end's full backlog holds back gives up at the
// deadline, through the step itself and through Dial's timeout.
TEST(ConnectTcp, HeldBackConnectGivesUpAtTheDeadline) {
  testutil::FullBacklog backlog;
  if (!backlog.hangs()) {
    GTEST_SKIP() << "this system's loopback does not hold a connect back";
  }
  constexpr milliseconds kTimeout(200);
  const std::string want = std::string("dial tcp ")
                               .append(backlog.address())
                               .append(": ")
                               .append(kDialTimedOut);
  struct Case {
    std::string_view name;
    std::function<Result<UniqueFd>()> dial;
  };
  const Case cases[] = {
      {"the step with the cancel's deadline",
       [&] {
         DialCancel cancel(Clock::now() + kTimeout);
         return ConnectTcp(Ep(backlog.address()), cancel);
       }},
      {"Dial with a timeout",
       [&] { return net::Dial("tcp", backlog.address(), kTimeout); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point before = Clock::now();
    auto f = std::async(std::launch::async, c.dial);
    if (f.wait_for(testutil::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the connect did not give up";
      std::abort();  // the attempt's thread still uses this frame
    }
    Result<UniqueFd> got = f.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), want);
    EXPECT_GE(Clock::now() - before, kTimeout);
  }
}

TEST(ConnectTcp, RefusedFirstFamilyFallsBackAtOnce) {
  testutil::Listener v4;
  // The same port on ::1 has no listener: refused at once.
  const Endpoint refused = Ep("[::1]:" + std::to_string(v4.port()));
  const Endpoint open = Ep(v4.address());
  Result<UniqueFd> got = RaceWithin({refused, open}, ConnectTcp, kNever);
  ASSERT_THAT(got, Succeeds());
  EXPECT_TRUE(v4.Accept().valid());
}

}  // namespace
}  // namespace chatrpc::net::internal
