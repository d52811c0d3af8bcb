// AsyncClient on CallLoops that the test runs on its own threads: pipelined
// calls of many connections over two loops (TSan runs this), replies matched
// by Seq, the service's error texts, Close, a peer that goes away, a reply
// past the size limit, and calls past their deadlines.

#include "rpc/async_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "rpc/call_session.h"
#include "rpc/methods.h"
#include "tests/testutil/rpc_peer.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/threaded_server.h"

namespace chatrpc::rpc {
namespace {

using ::chatrpc::testutil::Succeeds;
using testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(10);

// A loop run on a thread of the test's own until the fixture ends.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.Run(); }) {}
  ~LoopThread() {
    loop_.Stop();
    thread_.join();
  }
  CallLoop& loop() { return loop_; }
  // Runs fn on the loop and waits for it (bounded).
  bool RunAndWait(std::function<void()> fn) {
    base::Notification done;
    loop_.Post([&] {
      fn();
      done.Notify();
    });
    return done.WaitUntil(std::chrono::steady_clock::now() + kWait);
  }

 private:
  CallLoop loop_;
  std::thread thread_;
};

class AsyncClientTest : public testing::Test {
 protected:
  AsyncClientTest() : server_(methods_) {
    methods_.Add<std::string, std::string>(
        "Echo.Text",
        [](const CallInfo&, const std::string& in, std::string& out) {
          if (in == "fail") return Status::Error("refused: fail");
          out = in;
          return Status();
        });
  }
  void SetUp() override { ASSERT_TRUE(server_.Start().ok()); }

  Methods methods_;
  testutil::ThreadedServer server_;
};

// Each connection keeps many calls in flight; every reply must reach the
// holder of its own call, on the loop that made it.
TEST_F(AsyncClientTest, ManyConnectionsOnTwoLoopsPipelineCalls) {
  constexpr int kConnsPerLoop = 4;
  constexpr int kCallsPerConn = 50;
  struct Conn {
    std::unique_ptr<AsyncClient> client;
    std::vector<std::string> replies = std::vector<std::string>(kCallsPerConn);
    int right = 0, wrong = 0;
  };
  // Declared before the loops: a loop's thread may still touch them.
  std::vector<Conn> conns(2 * kConnsPerLoop);
  std::vector<std::string> errors(2);
  {
    std::vector<std::unique_ptr<LoopThread>> loops;
    for (int l = 0; l < 2; ++l) loops.push_back(std::make_unique<LoopThread>());
    for (int l = 0; l < 2; ++l) {
      ASSERT_TRUE(loops[l]->RunAndWait([&, l] {
        for (int c = l * kConnsPerLoop; c < (l + 1) * kConnsPerLoop; ++c) {
          Result<std::unique_ptr<AsyncClient>> client =
              AsyncClient::Connect(loops[l]->loop(), "tcp", server_.Address());
          if (!client.ok()) {
            errors[l] = client.status().text();
            return;
          }
          conns[c].client = std::move(client).value();
          for (int i = 0; i < kCallsPerConn; ++i) {
            std::string want = std::to_string(c) + "/" + std::to_string(i);
            Conn& conn = conns[c];
            conn.client->CallAsync(
                "Echo.Text", want, conn.replies[i], [&conn, i, want](Status s) {
                  (s.ok() && conn.replies[i] == want ? conn.right
                                                     : conn.wrong)++;
                });
          }
        }
      }));
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
    // Replies arrive on the loops; each loop's counts are read on it.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (int l = 0; l < 2; ++l) {
      bool all = false;
      while (!all && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(loops[l]->RunAndWait([&, l] {
          all = true;
          for (int c = l * kConnsPerLoop; c < (l + 1) * kConnsPerLoop; ++c) {
            all = all && conns[c].right + conns[c].wrong == kCallsPerConn;
          }
        }));
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(all) << "loop " << l;
      ASSERT_TRUE(loops[l]->RunAndWait([&, l] {
        for (int c = l * kConnsPerLoop; c < (l + 1) * kConnsPerLoop; ++c) {
          EXPECT_EQ(conns[c].right, kCallsPerConn) << "connection " << c;
          conns[c].client.reset();
        }
      }));
    }
  }
}

// Drives one connection on one loop through a sequence of steps, each run on
// the loop and waited for.
class OneConnectionTest : public AsyncClientTest {
 protected:
  void Connect(const std::string& address, const ClientOptions& options = {}) {
    ASSERT_TRUE(loop_.RunAndWait([&] {
      Result<std::unique_ptr<AsyncClient>> c =
          AsyncClient::Connect(loop_.loop(), "tcp", address, options);
      ASSERT_THAT(c, Succeeds());
      client_ = std::move(c).value();
    }));
  }
  struct Outcome {
    base::Notification done;
    Status result;
  };
  // Makes one call on the loop; its result arrives in out.
  void Start(const std::string& method, const std::string& arg,
             std::string& reply, Outcome& out, CallOptions options = {}) {
    EXPECT_TRUE(loop_.RunAndWait([&] {
      client_->CallAsync(
          method, arg, reply,
          [&out](Status s) {
            out.result = std::move(s);
            out.done.Notify();
          },
          options);
    }));
  }
  static Status Await(Outcome& out) {
    EXPECT_TRUE(out.done.WaitUntil(std::chrono::steady_clock::now() + kWait));
    return out.result;
  }
  // Makes one call and waits for its result.
  Status Call(const std::string& method, const std::string& arg,
              std::string& reply) {
    Outcome out;
    Start(method, arg, reply, out);
    return Await(out);
  }
  void TearDown() override {
    EXPECT_TRUE(loop_.RunAndWait([&] { client_.reset(); }));
  }

  LoopThread loop_;
  std::unique_ptr<AsyncClient> client_;
};

TEST_F(OneConnectionTest, ServiceErrorsComeBackUnchanged) {
  Connect(server_.Address());
  std::string reply;
  EXPECT_EQ(Call("Echo.Text", "fail", reply), Status::Error("refused: fail"));
  EXPECT_EQ(Call("Echo.Text", "Nope", reply), Status());
  EXPECT_EQ(reply, "Nope");
  EXPECT_EQ(Call("Echo.Nope", "x", reply),
            Status::Error("unknown procedure \"Echo.Nope\""));
  // The connection goes on after error replies.
  EXPECT_EQ(Call("Echo.Text", "again", reply), Status());
  EXPECT_EQ(reply, "again");
}

TEST_F(OneConnectionTest, CloseFailsOutstandingAndLaterCalls) {
  Connect(server_.Address());
  std::string reply;
  std::vector<Status> results;
  ASSERT_TRUE(loop_.RunAndWait([&] {
    // The reply cannot have been read: the loop is busy here.
    client_->CallAsync("Echo.Text", std::string("x"), reply,
                       [&](Status s) { results.push_back(std::move(s)); });
    EXPECT_EQ(client_->Close(), Status());
    client_->CallAsync("Echo.Text", std::string("y"), reply,
                       [&](Status s) { results.push_back(std::move(s)); });
    EXPECT_EQ(client_->Close(), Status::Error(std::string(kShutDown)));
  }));
  const Status shutDown = Status::Error(std::string(kShutDown));
  EXPECT_EQ(results, (std::vector<Status>{shutDown, shutDown}));
}

TEST_F(OneConnectionTest, PeerGoneFailsOutstandingCall) {
  testutil::Listener listener;
  Connect(listener.address());
  std::unique_ptr<testutil::Peer> peer =
      std::make_unique<testutil::Peer>(listener.Accept());
  ASSERT_TRUE(peer->connected());
  std::string reply;
  Outcome out;
  Start("Echo.Text", "x", reply, out);
  EXPECT_EQ(peer->ReadCallHeader().ServiceMethod, "Echo.Text");
  peer.reset();  // closes without replying
  EXPECT_EQ(Await(out), Status::Error(std::string(kUnexpectedEOF)));
  // Later calls are refused at once.
  EXPECT_EQ(Call("Echo.Text", "y", reply),
            Status::Error(std::string(kShutDown)));
}

// A reply past the client's limit is refused by its length, before its
// body is taken in: the call fails with the limit and the connection ends.
TEST_F(OneConnectionTest, ReplyPastTheLimitFailsAndEnds) {
  testutil::Listener listener;
  Connect(listener.address(), ClientOptions{.maxMessage = 1 << 20});
  testutil::Peer peer(listener.Accept());
  ASSERT_TRUE(peer.connected());
  std::string reply;
  Outcome out;
  Start("Svc.A", "x", reply, out);
  constexpr std::size_t kBody = 2 << 20;
  testutil::StreamBytes r;
  const std::string bytes =
      r.Reply(peer.ReadCallHeader().Seq, "", std::string(kBody, 'x')).Take();
  // Everything up to the body's text and a few bytes of it: the length of
  // its message is in, and the rest is never needed.
  ASSERT_TRUE(peer.Send(bytes.substr(0, bytes.size() - kBody + 16)).ok());
  EXPECT_EQ(Await(out),
            Status::Error(std::string(kReplyTooLarge) + "1048576 bytes"));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(peer.SeesEnd());
}

// A call past its deadline fails with kCallTimedOut and leaves its holder
// alone, whether its reply never comes or comes late (and is read past); the
// connection goes on, and the next call gets its own reply.
TEST_F(OneConnectionTest, CallPastItsDeadlineTimesOutAndTheNextIsAnswered) {
  constexpr std::chrono::milliseconds kTimeout(100);
  testutil::Listener listener;
  for (const bool answeredLate : {false, true}) {
    SCOPED_TRACE(answeredLate ? "answered late" : "never answered");
    ASSERT_TRUE(loop_.RunAndWait([&] { client_.reset(); }));
    Connect(listener.address());
    testutil::Peer peer(listener.Accept());
    ASSERT_TRUE(peer.connected());
    std::string slowReply, nextReply;
    Outcome slow, next;
    const auto before = std::chrono::steady_clock::now();
    Start("Svc.Slow", "x", slowReply, slow, {.timeout = kTimeout});
    const uint64_t slowSeq = peer.ReadCallHeader().Seq;
    EXPECT_EQ(Await(slow), Status::Error(std::string(kCallTimedOut)));
    EXPECT_GE(std::chrono::steady_clock::now() - before, kTimeout);

    Start("Svc.Next", "y", nextReply, next, {.timeout = kWait});
    const uint64_t nextSeq = peer.ReadCallHeader().Seq;
    testutil::StreamBytes r;
    if (answeredLate) r.Reply(slowSeq, "", std::string("too late"));
    ASSERT_TRUE(
        peer.Send(r.Reply(nextSeq, "", std::string("next")).Take()).ok());
    EXPECT_EQ(Await(next), Status());
    EXPECT_EQ(nextReply, "next");
    EXPECT_EQ(slowReply, "");
  }
}

// Close with a deadline pending completes the call once; so does a callback
// of a timed-out call that destroys the client, for the call still
// outstanding.
TEST_F(OneConnectionTest, PendingDeadlineAndClosingCompleteEachCallOnce) {
  testutil::Listener listener;
  Connect(listener.address());
  testutil::Peer peer(listener.Accept());
  ASSERT_TRUE(peer.connected());
  std::string reply;
  std::vector<std::string> results;
  auto record = [&](std::string_view name) {
    return [&, name](Status s) {
      results.push_back(std::string(name) + ": " + testutil::StatusText(s));
    };
  };
  ASSERT_TRUE(loop_.RunAndWait([&] {
    client_->CallAsync("Svc.A", std::string("x"), reply, record("a"),
                       {.timeout = std::chrono::milliseconds(1)});
    EXPECT_EQ(client_->Close(), Status());
  }));
  // A loop round after the deadline: the timer has nothing left to fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(loop_.RunAndWait([] {}));
  EXPECT_EQ(results, std::vector<std::string>{"a: connection is shut down"});

  results.clear();
  Connect(listener.address());
  testutil::Peer second(listener.Accept());
  ASSERT_TRUE(second.connected());
  base::Notification both;
  ASSERT_TRUE(loop_.RunAndWait([&] {
    client_->CallAsync("Svc.B", std::string("y"), reply, [&](Status s) {
      results.push_back(std::string("b: ").append(testutil::StatusText(s)));
      both.Notify();
    });
    client_->CallAsync(
        "Svc.C", std::string("z"), reply,
        [&](Status s) {
          results.push_back(std::string("c: ").append(testutil::StatusText(s)));
          client_.reset();
        },
        {.timeout = std::chrono::milliseconds(20)});
  }));
  ASSERT_TRUE(both.WaitUntil(std::chrono::steady_clock::now() + kWait));
  ASSERT_TRUE(loop_.RunAndWait([] {}));
  EXPECT_EQ(results, (std::vector<std::string>{"c: call timed out",
                                               "b: connection is shut down"}));
  EXPECT_TRUE(second.SeesEnd());
}

TEST(AsyncClient, ConnectFailureNamesTheAddress) {
  CallLoop loop;
  // A port that was listening a moment ago and is closed now.
  auto listener = std::make_unique<testutil::Listener>();
  const std::string address = listener->address();
  listener.reset();
  Result<std::unique_ptr<AsyncClient>> c =
      AsyncClient::Connect(loop, "tcp", address);
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.status().text(), StartsWith("dial tcp " + address + ": "));
}

}  // namespace
}  // namespace chatrpc::rpc
