#include "rpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "codec/codec.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/status_matchers.h"

namespace base = chatrpc::base;
namespace testutil = chatrpc::testutil;

// The service's own argument and reply types, at namespace scope as
// CHATRPC_RECORD wants them.
struct Operands {
  int64_t A = 0;
  int64_t B = 0;
};
CHATRPC_RECORD(Operands, A, B);

struct Labelled {
  std::string Label;
  std::vector<int64_t> Values;
  bool operator==(const Labelled&) const = default;
};
CHATRPC_RECORD(Labelled, Label, Values);

namespace chatrpc::rpc {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testutil::BoundedCall;
using testutil::Eventually;
using testutil::kWait;

constexpr std::string_view kNegative = "negative operand";

// A small service (Arith.Add, Arith.Label, and Later.Echo answered through
// Complete) on 127.0.0.1 port 0, its loop on a thread the Server owns; every
// hook's report is kept for the test to read.
class ServerTest : public testing::Test {
 protected:
  ServerTest() {
    methods_.Add<Operands, int64_t>(
        "Arith.Add", [](const CallInfo&, const Operands& in, int64_t& sum) {
          if (in.A < 0 || in.B < 0)
            return Status::Error(std::string(kNegative));
          sum = in.A + in.B;
          return Status();
        });
    methods_.Add<Labelled, Labelled>(
        "Arith.Label",
        [](const CallInfo& call, const Labelled& in, Labelled& out) {
          out.Label = in.Label + "@" + std::to_string(call.connection);
          for (int64_t v : in.Values) out.Values.insert(out.Values.begin(), v);
          return Status();
        });
    methods_.AddLater<std::string, std::string>(
        "Later.Echo",
        [this](const CallInfo& call, const std::string&,
               std::string&) -> std::optional<Status> {
          base::MutexLock lock(mu_);
          waiting_.push_back(call.connection);
          return std::nullopt;
        });
  }

  // hooks adds the test's own hooks before the server listens.
  void Start(ServerOptions options = {},
             std::function<void(Server&)> hooks = {}) {
    server_ = std::make_unique<Server>(methods_, std::move(options));
    server_->OnLog([this](std::string_view line) {
      base::MutexLock lock(mu_);
      log_.emplace_back(line);
    });
    server_->OnClosed([this](uint64_t conn, std::string_view why) {
      base::MutexLock lock(mu_);
      closed_.push_back(std::to_string(conn) + " " + std::string(why));
    });
    server_->OnErrorReply([this](const CallInfo& call, std::string_view e) {
      base::MutexLock lock(mu_);
      errors_.push_back(std::string(call.method) + ": " + std::string(e));
    });
    server_->OnStop([this] { stopped_ = true; });
    if (hooks) hooks(*server_);
    ASSERT_THAT(server_->Listen(), testutil::Succeeds());
    server_->Start();
  }

  // The hooks use the members below, so the server goes first.
  void TearDown() override { server_.reset(); }

  std::unique_ptr<RpcClient> Connect() {
    Result<std::unique_ptr<RpcClient>> c =
        RpcClient::Connect("tcp", server_->Address());
    EXPECT_THAT(c, testutil::Succeeds());
    return c.ok() ? std::move(c).value() : nullptr;
  }

  bool LogHas(std::string_view text) {
    return Eventually([&] {
      base::MutexLock lock(mu_);
      for (const std::string& l : log_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Closed() {
    base::MutexLock lock(mu_);
    return closed_;
  }
  std::vector<uint64_t> Waiting() {
    base::MutexLock lock(mu_);
    return waiting_;
  }

  Methods methods_;
  std::unique_ptr<Server> server_;
  base::Mutex mu_;
  std::vector<std::string> log_ CHATRPC_GUARDED_BY(mu_);
  std::vector<std::string> closed_ CHATRPC_GUARDED_BY(mu_);
  std::vector<std::string> errors_ CHATRPC_GUARDED_BY(mu_);
  std::vector<uint64_t> waiting_ CHATRPC_GUARDED_BY(mu_);
  std::atomic<bool> stopped_ = false;
};

TEST_F(ServerTest, AnswersCallsAndRefusesWithTheirTexts) {
  Start();
  std::unique_ptr<RpcClient> client = Connect();
  ASSERT_TRUE(client);
  int64_t sum = 0;
  EXPECT_EQ(BoundedCall(*client, "Arith.Add", Operands{2, 40}, sum), Status());
  EXPECT_EQ(sum, 42);
  Labelled got;
  EXPECT_EQ(BoundedCall(*client, "Arith.Label", Labelled{"x", {1, 2, 3}}, got),
            Status());
  EXPECT_EQ(got, (Labelled{"x@1", {3, 2, 1}}));

  struct Case {
    std::string name, method;
    std::function<Status(RpcClient&, const std::string&)> call;
    std::string want;  // the error text's start
  };
  const std::vector<Case> cases = {
      {"the handler's own error", "Arith.Add",
       [](RpcClient& c, const std::string& m) {
         int64_t r = 0;
         return BoundedCall(c, m, Operands{-1, 1}, r);
       },
       std::string(kNegative)},
      {"unknown procedure", "Arith.Sub",
       [](RpcClient& c, const std::string& m) {
         int64_t r = 0;
         return BoundedCall(c, m, Operands{1, 1}, r);
       },
       std::string(kUnknownMethod) + "\"Arith.Sub\""},
      {"argument of another type", "Arith.Add",
       [](RpcClient& c, const std::string& m) {
         int64_t r = 0;
         return BoundedCall(c, m, std::string("two"), r);
       },
       std::string(kBadArgument)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call(*client, c.method);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.text(), StartsWith(c.want));
    // The connection goes on after each refusal.
    EXPECT_EQ(BoundedCall(*client, "Arith.Add", Operands{1, 1}, sum), Status());
    EXPECT_EQ(sum, 2);
  }
  base::MutexLock lock(mu_);
  ASSERT_EQ(errors_.size(), 3u);
  EXPECT_EQ(errors_[0], "Arith.Add: negative operand");
  EXPECT_EQ(errors_[1], "Arith.Sub: unknown procedure \"Arith.Sub\"");
  EXPECT_THAT(errors_[2], StartsWith("Arith.Add: bad argument: "));
}

// A clear-text connection's first read of each turn takes at most 64 bytes
// and the rest goes on in the shared buffer: calls of every size from well
// under to well over it (one of them exactly fills it, with nothing after)
// are each answered whole.
TEST_F(ServerTest, CallsOfEverySizeAroundTheFirstReadAreServed) {
  Start();
  std::unique_ptr<RpcClient> client = Connect();
  ASSERT_TRUE(client);
  for (std::size_t n = 0; n <= 100; ++n) {
    SCOPED_TRACE(n);
    Labelled got;
    ASSERT_EQ(BoundedCall(*client, "Arith.Label",
                          Labelled{std::string(n, 'x'), {7}}, got),
              Status());
    EXPECT_EQ(got, (Labelled{std::string(n, 'x') + "@1", {7}}));
  }
}

// One thread keeps many calls outstanding on one connection; each reply
// reaches its own call.
TEST_F(ServerTest, ManyCallsInFlightEachGetTheirReply) {
  Start();
  std::unique_ptr<RpcClient> client = Connect();
  ASSERT_TRUE(client);
  constexpr int kCalls = 64;
  std::vector<int64_t> sums(kCalls, -1);
  std::vector<std::promise<Status>> done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    client->CallAsync(
        "Arith.Add", Operands{i, 1000}, sums[i],
        [&done, i](Status s) { done[i].set_value(std::move(s)); });
  }
  for (int i = 0; i < kCalls; ++i) {
    std::future<Status> f = done[i].get_future();
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready) << i;
    EXPECT_EQ(f.get(), Status()) << i;
    EXPECT_EQ(sums[i], i + 1000) << i;
  }
}

// A call answered later holds back the calls behind it on its connection,
// not those of others; another thread answers it through PostComplete.
TEST_F(ServerTest, DeferredReplyIsCompletedFromAnotherThread) {
  Start();
  std::unique_ptr<RpcClient> waiter = Connect();
  std::unique_ptr<RpcClient> other = Connect();
  ASSERT_TRUE(waiter && other);
  std::string echoed;
  int64_t sum = 0;
  std::promise<Status> echoDone, sumDone;
  waiter->CallAsync("Later.Echo", std::string("x"), echoed,
                    [&](Status s) { echoDone.set_value(std::move(s)); });
  waiter->CallAsync("Arith.Add", Operands{1, 2}, sum,
                    [&](Status s) { sumDone.set_value(std::move(s)); });
  ASSERT_TRUE(Eventually([&] { return Waiting().size() == 1; }));
  std::future<Status> sumResult = sumDone.get_future();
  // Another connection is served meanwhile.
  int64_t otherSum = 0;
  EXPECT_EQ(BoundedCall(*other, "Arith.Add", Operands{5, 5}, otherSum),
            Status());
  EXPECT_EQ(otherSum, 10);
  EXPECT_EQ(sumResult.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout);

  std::thread completer([&, conn = Waiting()[0]] {
    server_->PostComplete(conn, Status(), std::string("later x"));
  });
  completer.join();
  std::future<Status> echoResult = echoDone.get_future();
  ASSERT_EQ(echoResult.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(echoResult.get(), Status());
  EXPECT_EQ(echoed, "later x");
  ASSERT_EQ(sumResult.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(sumResult.get(), Status());
  EXPECT_EQ(sum, 3);

  // A failure answers with its text; a completion for a connection that has
  // nothing waiting (or no longer exists) is dropped.
  std::string second;
  std::promise<Status> secondDone;
  waiter->CallAsync("Later.Echo", std::string("y"), second,
                    [&](Status s) { secondDone.set_value(std::move(s)); });
  ASSERT_TRUE(Eventually([&] { return Waiting().size() == 2; }));
  server_->PostComplete(999, Status(), std::string("nobody"));
  server_->PostComplete(Waiting()[1], Status::Error("no luck"), std::string());
  std::future<Status> secondResult = secondDone.get_future();
  ASSERT_EQ(secondResult.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(secondResult.get(), Status::Error("no luck"));
}

// A service that holds every connection's replies while hold is set, as a
// store holds them until their commit, and counts the turns served.
struct ReplyHolder {
  std::atomic<bool> hold = true;
  std::atomic<int> served = 0;
  std::vector<uint64_t> held;  // loop thread only

  void Install(Server& server) {
    server.OnServed([this](uint64_t) { ++served; });
    server.HoldRepliesIf([this](uint64_t conn) {
      if (!hold) return false;
      held.push_back(conn);
      return true;
    });
  }
  // Lets every held reply go. Loop thread.
  void ReleaseAll(Server& server) {
    hold = false;
    for (uint64_t conn : held) server.ReleaseReplies(conn);
  }
};

// Replies held by HoldRepliesIf wait for ReleaseReplies; calls behind them
// wait with them and are served once they are released.
TEST_F(ServerTest, HeldRepliesWaitForRelease) {
  ReplyHolder holder;
  Start({}, [&](Server& server) { holder.Install(server); });
  std::unique_ptr<RpcClient> client = Connect();
  ASSERT_TRUE(client);
  int64_t a = 0, b = 0;
  std::promise<Status> aDone, bDone;
  client->CallAsync("Arith.Add", Operands{1, 1}, a,
                    [&](Status s) { aDone.set_value(std::move(s)); });
  ASSERT_TRUE(Eventually([&] { return holder.served >= 1; }));
  // A call that comes while the replies are held waits with them: served
  // meanwhile, it would move what they wait for, and a peer that kept
  // pipelining would never be answered.
  client->CallAsync("Arith.Add", Operands{2, 2}, b,
                    [&](Status s) { bDone.set_value(std::move(s)); });
  std::future<Status> aResult = aDone.get_future();
  EXPECT_EQ(aResult.wait_for(std::chrono::milliseconds(100)),
            std::future_status::timeout);
  EXPECT_EQ(holder.served, 1);
  server_->Post([&] { holder.ReleaseAll(*server_); });
  ASSERT_EQ(aResult.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(aResult.get(), Status());
  std::future<Status> bResult = bDone.get_future();
  ASSERT_EQ(bResult.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(bResult.get(), Status());
  EXPECT_EQ(a + b, 6);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosed) {
  ServerOptions options;
  options.maxConnections = 1;
  Start(options);
  std::unique_ptr<RpcClient> first = Connect();
  ASSERT_TRUE(first);
  int64_t sum = 0;
  ASSERT_EQ(BoundedCall(*first, "Arith.Add", Operands{1, 1}, sum), Status());
  std::unique_ptr<RpcClient> second = Connect();
  ASSERT_TRUE(second);
  EXPECT_FALSE(BoundedCall(*second, "Arith.Add", Operands{1, 1}, sum).ok());
  EXPECT_TRUE(LogHas(" refused: too many connections (1)"));
  // The first is untouched, and its place is free once it has gone.
  ASSERT_EQ(BoundedCall(*first, "Arith.Add", Operands{2, 2}, sum), Status());
  EXPECT_EQ(sum, 4);
  first.reset();
  ASSERT_TRUE(Eventually([&] { return Closed().size() == 1; }));
  std::unique_ptr<RpcClient> third = Connect();
  ASSERT_TRUE(third);
  EXPECT_EQ(BoundedCall(*third, "Arith.Add", Operands{3, 3}, sum), Status());
  EXPECT_EQ(sum, 6);
}

// Each limit ends the connection that breaks it, logged and told to
// OnClosed with its text; a connection within the limits goes on.
TEST_F(ServerTest, LimitsEndTheConnectionThatBreaksThem) {
  ServerOptions options;
  options.session.maxFrame = 1024;
  options.session.maxCall = 1100;
  Start(options);
  std::unique_ptr<RpcClient> calm = Connect();
  ASSERT_TRUE(calm);
  struct Big {
    std::string name;
    std::function<Status(RpcClient&)> call;
    std::string why;
  };
  const std::vector<Big> bigs = {
      {"a message over the frame limit",
       [](RpcClient& c) {
         Labelled r;
         return BoundedCall(c, "Arith.Label",
                            Labelled{std::string(1500, 'a'), {}}, r);
       },
       std::string("dropped: ") + std::string(kBadFrame)},
      {"a call over the call limit",
       [](RpcClient& c) {
         // The header and the argument are each under the frame limit;
         // together with the descriptions they exceed the call limit.
         Labelled r;
         return BoundedCall(c, "Arith.Label",
                            Labelled{std::string(1000, 'a'), {}}, r);
       },
       std::string("dropped: ") + std::string(kCallTooLarge) + "1100 bytes"},
  };
  for (std::size_t i = 0; i < bigs.size(); ++i) {
    SCOPED_TRACE(bigs[i].name);
    std::unique_ptr<RpcClient> rude = Connect();
    ASSERT_TRUE(rude);
    EXPECT_FALSE(bigs[i].call(*rude).ok());
    ASSERT_TRUE(Eventually([&] { return Closed().size() == i + 1; }));
    EXPECT_THAT(Closed()[i], HasSubstr(bigs[i].why));
    EXPECT_TRUE(LogHas(Closed()[i]));
    int64_t sum = 0;
    EXPECT_EQ(BoundedCall(*calm, "Arith.Add", Operands{1, 2}, sum), Status());
    EXPECT_EQ(sum, 3);
  }
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  ServerOptions options;
  options.idleTimeout = std::chrono::seconds(1);
  Start(options);
  std::unique_ptr<RpcClient> client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(Eventually([&] { return Closed().size() == 1; }));
  EXPECT_EQ(Closed()[0], "1 closed: no call completed in 1 s");
  EXPECT_TRUE(LogHas("connection 1 closed: no call completed in 1 s"));
}

// Every connection's idle limit runs from its own last call, though one
// timer keeps them all: a caller outlives connections opened around it, they
// close in the order their limits pass, and a connection opened once every
// other has closed is still timed.
TEST_F(ServerTest, IdleLimitsRunFromEachConnectionsLastCall) {
  ServerOptions options;
  options.idleTimeout = std::chrono::seconds(1);
  Start(options);
  std::unique_ptr<RpcClient> first = Connect();  // connection 1
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::unique_ptr<RpcClient> caller = Connect();  // 2
  std::unique_ptr<RpcClient> later = Connect();   // 3
  ASSERT_TRUE(caller && later);
  // The caller calls every 100 ms until both others have closed: well past
  // its own limit as counted from its opening.
  const auto until = std::chrono::steady_clock::now() + testutil::kWait;
  while (Closed().size() < 2 && std::chrono::steady_clock::now() < until) {
    int64_t sum = 0;
    ASSERT_EQ(BoundedCall(*caller, "Arith.Add", Operands{1, 2}, sum), Status());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(Closed(),
            (std::vector<std::string>{"1 closed: no call completed in 1 s",
                                      "3 closed: no call completed in 1 s"}));
  ASSERT_TRUE(Eventually([&] { return Closed().size() == 3; }));
  EXPECT_EQ(Closed()[2], "2 closed: no call completed in 1 s");
  std::unique_ptr<RpcClient> alone = Connect();  // 4
  ASSERT_TRUE(alone);
  ASSERT_TRUE(Eventually([&] { return Closed().size() == 4; }));
  EXPECT_EQ(Closed()[3], "4 closed: no call completed in 1 s");
}

// Probes that connect and close without a byte share one line a minute;
// a connection that sends something is logged as always.
TEST_F(ServerTest, QuietProbesAreLoggedOnceAMinute) {
  Start();
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<RpcClient> probe = Connect();
    ASSERT_TRUE(probe);
    probe.reset();
    ASSERT_TRUE(Eventually([&] { return Closed().size() == i + 1u; }));
  }
  std::unique_ptr<RpcClient> caller = Connect();
  ASSERT_TRUE(caller);
  int64_t sum = 0;
  ASSERT_EQ(BoundedCall(*caller, "Arith.Add", Operands{1, 1}, sum), Status());
  caller.reset();
  ASSERT_TRUE(LogHas("connection 4 closed by peer"));
  base::MutexLock lock(mu_);
  EXPECT_THAT(
      log_, testing::ElementsAre(
                testing::MatchesRegex("connection from 127\\.0\\.0\\.1:[0-9]+ "
                                      "closed without sending anything; such "
                                      "connections are logged once a minute"),
                StartsWith("connection 4 from 127.0.0.1:"),
                "connection 4 closed by peer"));
}

// Stop from another thread closes every connection (telling OnClosed, not
// the log), runs OnStop, and ends Run; the clients see their connection end.
TEST_F(ServerTest, StopEndsRunWithConnectionsClosed) {
  Start();
  std::unique_ptr<RpcClient> a = Connect();
  std::unique_ptr<RpcClient> b = Connect();
  ASSERT_TRUE(a && b);
  int64_t sum = 0;
  ASSERT_EQ(BoundedCall(*a, "Arith.Add", Operands{1, 1}, sum), Status());
  ASSERT_EQ(BoundedCall(*b, "Arith.Add", Operands{1, 1}, sum), Status());
  const std::string address = server_->Address();
  auto waited = std::async(std::launch::async, [&] {
    server_->Stop();
    server_->Wait();
  });
  ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(stopped_);
  std::vector<std::string> closed = Closed();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"1 server stopping",
                                              "2 server stopping"}));
  {
    base::MutexLock lock(mu_);
    for (const std::string& line : log_) {
      EXPECT_THAT(line, testing::Not(HasSubstr("closed")));
    }
  }
  EXPECT_FALSE(BoundedCall(*a, "Arith.Add", Operands{1, 1}, sum).ok());
  EXPECT_FALSE(RpcClient::Connect("tcp", address).ok());
}

// What was served when Stop came still goes out: a reply the service held
// and releases during the grace, and the answer of a call that waited for
// it; only then are the connections closed.
TEST_F(ServerTest, StopSendsTheRepliesOnTheirWayBeforeClosing) {
  ReplyHolder holder;
  Start({}, [&](Server& server) { holder.Install(server); });
  std::unique_ptr<RpcClient> a = Connect();
  std::unique_ptr<RpcClient> b = Connect();
  ASSERT_TRUE(a && b);
  int64_t sum = 0;
  std::string echo;
  std::promise<Status> aDone, bDone;
  a->CallAsync("Arith.Add", Operands{1, 1}, sum,
               [&](Status s) { aDone.set_value(std::move(s)); });
  b->CallAsync("Later.Echo", std::string("hi"), echo,
               [&](Status s) { bDone.set_value(std::move(s)); });
  ASSERT_TRUE(
      Eventually([&] { return holder.served >= 1 && !Waiting().empty(); }));
  const uint64_t late = Waiting().front();
  const std::string lateReply = "late";
  auto waited = std::async(std::launch::async, [&] {
    server_->Stop();
    // Runs after Stop's first step, as the loop runs what is posted in turn.
    server_->Post([&] {
      EXPECT_TRUE(Closed().empty());
      holder.ReleaseAll(*server_);
      server_->Complete(late, Status(), lateReply);
    });
    server_->Wait();
  });
  ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
  std::future<Status> aResult = aDone.get_future();
  std::future<Status> bResult = bDone.get_future();
  ASSERT_EQ(aResult.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(bResult.wait_for(kWait), std::future_status::ready);
  Status aStatus = aResult.get(), bStatus = bResult.get();
  ASSERT_TRUE(aStatus.ok()) << aStatus.text();
  ASSERT_TRUE(bStatus.ok()) << bStatus.text();
  EXPECT_EQ(sum, 2);
  EXPECT_EQ(echo, "late");
  EXPECT_TRUE(stopped_);
  std::vector<std::string> closed = Closed();
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"1 server stopping",
                                              "2 server stopping"}));
}

// A reply that is never released does not keep the server from stopping:
// Stop closes once its grace has passed, StopNow at once (its grace here is
// far longer than the test waits), and the reply never goes out.
TEST_F(ServerTest, HeldReplyNeverReleasedEndsWithTheGraceOrAtOnce) {
  struct Case {
    std::string name;
    std::chrono::milliseconds grace;
    bool now;
  };
  const Case cases[] = {
      {"Stop", std::chrono::milliseconds(200), false},
      {"StopNow", std::chrono::minutes(10), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopped_ = false;
    {
      base::MutexLock lock(mu_);
      closed_.clear();
    }
    std::atomic<int> served = 0;
    ServerOptions options;
    options.stopGrace = c.grace;
    Start(options, [&](Server& server) {
      server.OnServed([&](uint64_t) { ++served; });
      server.HoldRepliesIf([](uint64_t) { return true; });
    });
    std::unique_ptr<RpcClient> a = Connect();
    ASSERT_TRUE(a);
    int64_t sum = 0;
    std::promise<Status> done;
    a->CallAsync("Arith.Add", Operands{1, 1}, sum,
                 [&](Status s) { done.set_value(std::move(s)); });
    ASSERT_TRUE(Eventually([&] { return served >= 1; }));
    auto waited = std::async(std::launch::async, [&] {
      if (c.now) {
        server_->StopNow();
      } else {
        server_->Stop();
      }
      server_->Wait();
    });
    ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
    std::future<Status> result = done.get_future();
    ASSERT_EQ(result.wait_for(kWait), std::future_status::ready);
    Status never = result.get();
    EXPECT_FALSE(never.ok());
    EXPECT_TRUE(stopped_);
    EXPECT_EQ(Closed(), std::vector<std::string>{"1 server stopping"});
    a.reset();
    server_.reset();
  }
}

}  // namespace
}  // namespace chatrpc::rpc
