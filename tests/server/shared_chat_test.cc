// Several chat-server instances sharing one chat through a redis-server of
// the test's own (loopback, a free port, no persistence, a temporary
// directory), all run as programs: crossing messages, bindings, a killed
// instance, Redis restarts, an instance cut off from Redis (through a
// proxy) past its lease or past the stream's trimming, and data that is not
// ours under the prefix.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"
#include "server/chat_room.h"
#include "server/chat_service.h"
#include "server/redis_log.h"
#include "tests/server/program.h"
#include "tests/server/redis_server.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/tcp_proxy.h"

namespace chatrpc::server {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using History = std::vector<chat::Message>;

// chat-server --redis (at redis, host:port) on a free port.
std::unique_ptr<Program> Instance(const std::string& redis,
                                  std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--listen",    "127.0.0.1:0", "--port-file",
                                   "{dir}/port",  "--redis",     redis,
                                   "--redis-key", "test"};
  args.insert(args.end(), more.begin(), more.end());
  return std::make_unique<Program>(args);
}

// One connection with one user, calls bounded.
class User {
 public:
  User(Program& instance, std::string id) : id_(std::move(id)) {
    base::Result<std::unique_ptr<rpc::RpcClient>> c =
        rpc::RpcClient::Connect("tcp", instance.Address());
    EXPECT_TRUE(c.ok()) << c.status().text();
    if (c.ok()) client_ = std::move(c).value();
  }
  base::Status Join(History* history = nullptr) {
    History h;
    base::Status s = Call(kJoin, id_, h);
    if (history) *history = std::move(h);
    return s;
  }
  base::Status Leave() {
    bool ok = false;
    return Call(kLeave, id_, ok);
  }
  base::Status Send(const std::string& text) {
    bool ok = false;
    return Call(kSendMessage, chat::Message{id_, text, {}}, ok);
  }
  // Polls every 20 ms until a message has want as its Content (true) or
  // kWait passed (false); keeps everything it got in seen.
  bool PollFor(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Seen(want)) return true;
      History got;
      if (Call(kGetMessages, id_, got).ok()) {
        seen.insert(seen.end(), got.begin(), got.end());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Seen(want);
  }
  std::size_t Count(const std::string& content) const {
    return std::count_if(seen.begin(), seen.end(), [&](const chat::Message& m) {
      return m.Content == content;
    });
  }
  bool Seen(const std::string& content) const { return Count(content) > 0; }
  // One poll; what it returns is kept in seen.
  base::Status Poll() {
    History got;
    base::Status s = Call(kGetMessages, id_, got);
    seen.insert(seen.end(), got.begin(), got.end());
    return s;
  }

  History seen;

 private:
  base::Status Call(std::string_view method, codec::ValueRef arg,
                    codec::HolderRef reply) {
    if (!client_) return base::Status::Error("not connected");
    return ::chatrpc::testutil::BoundedCall(*client_, method, arg, reply);
  }
  std::string id_;
  std::unique_ptr<rpc::RpcClient> client_;
};

const base::Status kOk;

// Two instances on one Redis, with alice joined on the first and bob on the
// second.
struct TwoInstances {
  explicit TwoInstances(std::vector<std::string> more = {})
      : a(Instance(redis.Address(), more)), b(Instance(redis.Address(), more)) {
    EXPECT_EQ(alice.Join(), base::Status());
    EXPECT_EQ(bob.Join(), base::Status());
  }
  RedisServer redis;
  std::unique_ptr<Program> a, b;
  User alice{*a, "alice"}, bob{*b, "bob"};
};
const base::Status kTaken = base::Status::Error(std::string(kUserIDTaken));
const base::Status kUnavailable =
    base::Status::Error(std::string(kStoreUnavailable));

TEST(SharedChat, OneChatAcrossTwoInstances) {
  TwoInstances t;
  auto& [redis, a, b, alice, bob] = t;
  EXPECT_TRUE(alice.PollFor("bob joined the chat"));
  ASSERT_EQ(alice.Send("hello from a"), kOk);
  EXPECT_TRUE(bob.PollFor("hello from a"));
  ASSERT_EQ(bob.Send("hello from b"), kOk);
  EXPECT_TRUE(alice.PollFor("hello from b"));
  // No echo of one's own message or join, on either side.
  EXPECT_EQ(alice.Count("hello from a") + alice.Count("alice joined the chat"),
            0u);
  EXPECT_EQ(bob.Count("hello from b"), 0u);

  // A user ID joined on one instance is refused on the other, and on the
  // same instance from another connection.
  User alsoAlice(*b, "alice"), againAlice(*a, "alice");
  EXPECT_EQ(alsoAlice.Join(), kTaken);
  EXPECT_EQ(againAlice.Join(), kTaken);

  // A join's history holds what was sent on both, in order.
  User carol(*a, "carol");
  History history;
  ASSERT_EQ(carol.Join(&history), kOk);
  std::vector<std::string> contents;
  for (const chat::Message& m : history) contents.push_back(m.Content);
  EXPECT_THAT(contents,
              testing::IsSupersetOf({"hello from a", "hello from b"}));
  EXPECT_LT(std::find(contents.begin(), contents.end(), "hello from a"),
            std::find(contents.begin(), contents.end(), "hello from b"));

  // Once alice leaves, her ID is free on the other instance, and the other
  // users hear of it there.
  ASSERT_EQ(alice.Leave(), kOk);
  EXPECT_TRUE(bob.PollFor("alice left the chat"));
  EXPECT_EQ(alsoAlice.Join(), kOk);
  EXPECT_TRUE(carol.PollFor("alice joined the chat"));

  // An instance that stops on a signal records its users' leaving first,
  // and ends with status 0.
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_TRUE(bob.PollFor("carol disconnected"));
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
}

TEST(SharedChat, KilledInstanceFreesItsUsersWithinTheLease) {
  TwoInstances t({"--redis-lease", "600"});
  auto& [redis, a, b, alice, bob] = t;
  a->Signal(SIGKILL);
  EXPECT_TRUE(bob.PollFor("alice disconnected"));
  EXPECT_EQ(bob.Count("alice disconnected"), 1u);
  User aliceAgain(*b, "alice");
  EXPECT_EQ(aliceAgain.Join(), kOk);
  // The survivor's chat goes on.
  ASSERT_EQ(aliceAgain.Send("back"), kOk);
  EXPECT_TRUE(bob.PollFor("back"));
  EXPECT_THAT(b->Err(), HasSubstr(" of its users disconnected"));
}

// Redis goes away during a chat and comes back empty: sends and joins are
// refused meanwhile, polls still answer, and afterwards every message whose
// send succeeded reaches the user on the other instance exactly once.
TEST(SharedChat, RedisRestartLosesNoAcknowledgedMessage) {
  TwoInstances t;
  auto& [redis, a, b, alice, bob] = t;
  std::vector<std::string> acknowledged;
  for (int i = 0; i < 5; ++i) {
    const std::string text = "before " + std::to_string(i);
    if (alice.Send(text).ok()) acknowledged.push_back(text);
  }
  EXPECT_EQ(acknowledged.size(), 5u);

  redis.Stop();
  EXPECT_EQ(alice.Send("while away"), kUnavailable);
  User carol(*b, "carol");
  EXPECT_EQ(carol.Join(), kUnavailable);
  bool polledOk = false;
  for (int i = 0; i < 3 && !polledOk; ++i) polledOk = bob.PollFor("before 4");
  EXPECT_TRUE(polledOk);

  // Redis answers again: the first send succeeds, although the instance
  // last found Redis away and its connection is one that Redis closed.
  redis.Start();
  ASSERT_EQ(alice.Send("after"), kOk);
  acknowledged.push_back("after");
  EXPECT_TRUE(bob.PollFor("after"));
  for (const std::string& text : acknowledged) {
    SCOPED_TRACE(text);
    EXPECT_EQ(bob.Count(text), 1u);
  }
  EXPECT_EQ(bob.Count("while away"), 0u);
  EXPECT_EQ(carol.Join(), kOk);

  // A restart between two sends that the instance did not see: the next
  // send finds the connection Redis closed before writing to it.
  redis.Stop();
  redis.Start();
  EXPECT_EQ(alice.Send("after a quick restart"), kOk) << a->Err();
}

// Whether user is joined on the instance of its connection (a poll
// answers) or not (kNotJoined); anything else is a failure.
bool Joined(User& user) {
  const base::Status polled = user.Poll();
  if (polled.ok()) return true;
  EXPECT_EQ(polled, base::Status::Error(std::string(kNotJoined)));
  return false;
}

// Redis comes back empty: alice's binding is gone from it, but alice is
// still joined on a. Whichever instance binds alice first keeps her: a
// takes the binding again when it reconnects, or, when b let another alice
// join first, a drops its own. Never two.
TEST(SharedChat, RedisRestartedEmptyLeavesEachUserOnOneInstance) {
  for (const bool aFirst : {true, false}) {
    SCOPED_TRACE(aFirst ? "a reconnects first" : "another alice joins first");
    TwoInstances t;
    auto& [redis, a, b, alice, bob] = t;
    redis.Stop();
    redis.Start();
    ASSERT_EQ(bob.Send("b is back"), kOk);
    if (aFirst) {
      ASSERT_EQ(alice.Send("a is back"), kOk);
    }
    User otherAlice(*b, "alice");
    EXPECT_EQ(otherAlice.Join(), aFirst ? kTaken : kOk);
    // The send that brings a back is taken before a hears who holds alice.
    if (!aFirst) {
      ASSERT_EQ(alice.Send("a is back"), kOk);
    }
    EXPECT_EQ(Joined(alice), aFirst);
    EXPECT_EQ(Joined(otherAlice), !aFirst);
    if (!aFirst) {
      EXPECT_THAT(a->Err(), HasSubstr("\"alice\" dropped: the user ID is "
                                      "held elsewhere"));
    }
  }
}

// a is cut off from Redis for three leases: b declares alice disconnected
// and lets another alice join. When a is back it finds it was declared
// dead and drops its alice: alice is joined on one instance only.
TEST(SharedChat, InstanceCutOffPastItsLeaseDropsItsUsers) {
  RedisServer redis;
  testutil::TcpProxy proxy(redis.port());
  const std::vector<std::string> lease = {"--redis-lease", "600"};
  std::unique_ptr<Program> a = Instance(proxy.Address(), lease),
                           b = Instance(redis.Address(), lease);
  User alice(*a, "alice"), bob(*b, "bob");
  ASSERT_EQ(alice.Join(), kOk);
  ASSERT_EQ(bob.Join(), kOk);

  proxy.Cut();
  EXPECT_TRUE(bob.PollFor("alice disconnected"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  User otherAlice(*b, "alice");
  ASSERT_EQ(otherAlice.Join(), kOk);
  proxy.Restore();

  EXPECT_TRUE(testutil::Eventually([&] { return !Joined(alice); }));
  EXPECT_TRUE(Joined(otherAlice));
  EXPECT_THAT(a->Err(), HasSubstr("this instance's leases ran out"));
}

// b is cut off while a's user sends 2,500 messages and the stream keeps
// about 1,000: what b's user then receives plus what it is told was dropped
// is everything that was sent.
TEST(SharedChat, TailGapAfterTrimmingIsReportedAsDropped) {
  RedisServer redis;
  testutil::TcpProxy proxy(redis.port());
  // alice sends as fast as she can: no rate limit.
  std::unique_ptr<Program> a = Instance(redis.Address(), {"--send-rate", "0"}),
                           b = Instance(proxy.Address(), {"--send-rate", "0"});
  User alice(*a, "alice"), bob(*b, "bob");
  ASSERT_EQ(bob.Join(), kOk);
  ASSERT_EQ(alice.Join(), kOk);
  ASSERT_TRUE(bob.PollFor("alice joined the chat"));
  bob.seen.clear();

  proxy.Cut();
  constexpr int kSent = 2500;
  for (int i = 0; i < kSent; ++i) {
    ASSERT_EQ(alice.Send(std::string("m").append(std::to_string(i))), kOk);
  }
  proxy.Restore();
  ASSERT_TRUE(bob.PollFor("m" + std::to_string(kSent - 1)));

  std::size_t received = 0;
  uint64_t dropped = 0;
  const std::string notice(kDroppedNotice);
  for (const chat::Message& m : bob.seen) {
    if (m.UserID == "alice") ++received;
    if (m.UserID == kSystemUserID && m.Content.ends_with(notice)) {
      dropped += std::stoull(m.Content);
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(received + dropped, static_cast<uint64_t>(kSent));
  EXPECT_THAT(b->Err(),
              HasSubstr("were trimmed before this instance read them"));
}

TEST(SharedChat, UnreachableRedisEndsTheStartWithOneLine) {
  const int port = FreePort();
  Program p({"--listen", "127.0.0.1:0", "--redis",
             "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Err(),
              MatchesRegex("[0-9/]{10} [0-9:]{8} redis 127.0.0.1:" +
                           std::to_string(port) + ": Connection refused\n"));
}

// Another program's data under the prefix: a key of the wrong kind stops the
// start with a clear line; an entry that is not ours is skipped with a log
// line; nothing outside the prefix is touched.
TEST(SharedChat, ForeignDataIsAClearErrorNeverACrash) {
  RedisServer redis;
  ASSERT_TRUE(redis.Command({"SET", "test:log", "not a stream"}));
  ASSERT_TRUE(redis.Command({"SET", "other", "kept"}));
  {
    std::unique_ptr<Program> p = Instance(redis.Address());
    EXPECT_EQ(p->Wait(), 1);
    EXPECT_THAT(p->Err(),
                HasSubstr("redis " + redis.Address() +
                          ": key test:log is a string, not a stream\n"));
  }
  ASSERT_TRUE(redis.Command({"DEL", "test:log"}));
  ASSERT_TRUE(redis.Command({"XADD", "test:log", "*", "foo", "bar"}));
  std::unique_ptr<Program> a = Instance(redis.Address()),
                           b = Instance(redis.Address());
  User alice(*a, "alice"), bob(*b, "bob");
  ASSERT_EQ(alice.Join(), kOk);
  ASSERT_EQ(bob.Join(), kOk);
  ASSERT_TRUE(redis.Command({"XADD", "test:log", "*", "u", "x", "c", "y", "t",
                             "bad time", "i", "z"}));
  ASSERT_EQ(alice.Send("still fine"), kOk);
  EXPECT_TRUE(bob.PollFor("still fine"));
  EXPECT_FALSE(bob.Seen("y"));
  EXPECT_THAT(b->Err(), HasSubstr("of test:log skipped: not a chat entry"));

  // A key of ours turned into another kind while running: refused sends,
  // not a crash.
  ASSERT_TRUE(redis.Command({"DEL", "test:log"}));
  ASSERT_TRUE(redis.Command({"SET", "test:log", "x"}));
  EXPECT_EQ(alice.Send("refused"), kUnavailable);
  ASSERT_TRUE(redis.Command({"DEL", "test:log"}));
  EXPECT_EQ(alice.Send("fine again"), kOk);
  EXPECT_TRUE(bob.PollFor("fine again"));

  Reply other = redis.Command({"GET", "other"});
  ASSERT_TRUE(other);
  EXPECT_EQ(std::string(other->str, other->len), "kept");
}

}  // namespace
}  // namespace chatrpc::server
