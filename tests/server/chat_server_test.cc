#include "server/chat_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/mutex.h"
#include "base/unique_fd.h"
#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/records.h"
#include "rpc/rpc_client.h"
#include "server/accounts.h"
#include "server/chat_service.h"
#include "server/store.h"
#include "server/stored_chat.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/rpc_peer.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {
namespace {

using ::chatrpc::testutil::Succeeds;

using chat::Message;
using codec::Time;
using rpc::RpcClient;
using testing::HasSubstr;
using testing::StartsWith;
using testutil::BoundedCall;
using testutil::Dial;
using testutil::Peer;
using Messages = std::vector<Message>;
using Lines = std::vector<std::pair<std::string, std::string>>;

using testutil::kWait;

Lines Said(const Messages& ms) {
  Lines out;
  for (const Message& m : ms) out.emplace_back(m.UserID, m.Content);
  return out;
}

// One user on its own RpcClient connection; every call is bounded.
class User {
 public:
  User(std::unique_ptr<RpcClient> rpc, std::string id)
      : rpc_(std::move(rpc)), id_(std::move(id)) {}
  Result<Messages> Join() { return ListCall(kJoin, id_); }
  Result<Messages> Poll() { return ListCall(kGetMessages, id_); }
  Status Send(const std::string& text) { return SendAs(id_, text); }
  Status SendAs(const std::string& from, const std::string& text) {
    bool ok = false;
    return BoundedCall(*rpc_, kSendMessage, Message{from, text, Time()}, ok);
  }
  Status Leave() {
    bool ok = false;
    return BoundedCall(*rpc_, kLeave, id_, ok);
  }
  // Polls until the messages gathered end with want's last entry, or kWait
  // passes; for news that arrives by the server's own doing (a dropped
  // connection's notice).
  Lines PollUntil(const std::pair<std::string, std::string>& last) {
    Lines got;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      Result<Messages> m = Poll();
      if (!m.ok()) break;
      for (const auto& line : Said(*m)) got.push_back(line);
      if (!got.empty() && got.back() == last) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
  }
  RpcClient& rpc() { return *rpc_; }

 private:
  Result<Messages> ListCall(std::string_view method, const std::string& arg) {
    Messages reply;
    Status s = BoundedCall(*rpc_, method, arg, reply);
    if (!s.ok()) return s;
    return reply;
  }
  std::unique_ptr<RpcClient> rpc_;
  std::string id_;
};

// Joins user as the first call on raw; a refusal fails the test.
void JoinOver(Peer& raw, const std::string& user) {
  ASSERT_TRUE(raw.connected());
  ASSERT_THAT(raw.Send(raw.CallBytes(kJoin, 0, user)), Succeeds());
  Result<rpc::Response> joined = raw.ReadReply();
  ASSERT_THAT(joined, Succeeds());
  ASSERT_EQ(joined->Error, "");
}

// A ChatServer on 127.0.0.1, port 0, running its loop on a thread of its own,
// with its log lines kept.
class ChatServerTest : public testing::Test {
 protected:
  void Start(ChatOptions options = {}) {
    if (options.listen == ChatOptions().listen) options.listen = "127.0.0.1:0";
    server_ = std::make_unique<ChatServer>(options, [this](std::string_view l) {
      base::MutexLock lock(logMu_);
      log_.emplace_back(l);
    });
    ASSERT_EQ(server_->OpenStore(), Status());
    ASSERT_EQ(server_->OpenAccounts(), Status());
    ASSERT_EQ(server_->Listen(), Status());
    if (!options.accounts.empty()) server_->ReloadOnSighup();
    ran_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }

  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    if (ran_.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "the server did not stop";
      std::abort();  // its thread cannot be abandoned safely
    }
    EXPECT_EQ(ran_.get(), Status());
  }

  std::unique_ptr<User> Connect(const std::string& id) {
    Result<std::unique_ptr<RpcClient>> c =
        RpcClient::Connect("tcp", server_->Address());
    EXPECT_THAT(c, Succeeds());
    if (!c.ok()) return nullptr;
    return std::make_unique<User>(std::move(*c), id);
  }
  // Connects and joins; the history goes to *history if given.
  std::unique_ptr<User> Joined(const std::string& id,
                               Messages* history = nullptr) {
    std::unique_ptr<User> u = Connect(id);
    if (!u) return nullptr;
    Result<Messages> h = u->Join();
    EXPECT_THAT(h, Succeeds()) << id;
    if (history != nullptr && h.ok()) *history = *h;
    return u;
  }

  std::vector<std::string> Log() {
    base::MutexLock lock(logMu_);
    return log_;
  }
  // Waits (bounded) for a log line containing text.
  bool LogHas(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& line : Log()) {
        if (line.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::unique_ptr<ChatServer> server_;
  std::future<Status> ran_;
  base::Mutex logMu_;
  std::vector<std::string> log_ CHATRPC_GUARDED_BY(logMu_);
};

TEST_F(ChatServerTest, TwoClientsChat) {
  Start();
  std::unique_ptr<User> alice = Joined("alice");
  Messages history;
  std::unique_ptr<User> bob = Joined("bob", &history);
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(Said(history), (Lines{{"SYSTEM", "alice joined the chat"}}));

  const Time before = Time::NowUtc();
  ASSERT_EQ(alice->Send("hi bob"), Status());
  Result<Messages> got = bob->Poll();
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(Said(*got), (Lines{{"alice", "hi bob"}}));
  // Stamped by the service's clock, in its local offset.
  const Time& stamp = (*got)[0].Timestamp;
  EXPECT_GE(stamp.seconds, before.seconds);
  EXPECT_LE(stamp.seconds, Time::NowUtc().seconds);
  EXPECT_EQ(stamp.OffsetSeconds(), codec::LocalOffsetAt(stamp.seconds));

  ASSERT_EQ(bob->Send("hi alice"), Status());
  EXPECT_EQ(alice->PollUntil({"bob", "hi alice"}),
            (Lines{{"SYSTEM", "bob joined the chat"}, {"bob", "hi alice"}}));
  EXPECT_TRUE(LogHas("connection 1 from 127.0.0.1:"));
  EXPECT_TRUE(LogHas("connection 2: \"bob\" joined (2 users)"));
}

TEST_F(ChatServerTest, ThreeClientsSeeEachOthersMessagesOnceInOrder) {
  ChatOptions options;
  options.utc = true;
  Start(options);
  std::unique_ptr<User> alice = Joined("alice");
  std::unique_ptr<User> bob = Joined("bob");
  std::unique_ptr<User> carol = Joined("carol");
  ASSERT_TRUE(alice && bob && carol);
  ASSERT_TRUE(alice->Poll().ok());
  ASSERT_TRUE(bob->Poll().ok());

  ASSERT_EQ(alice->Send("a1"), Status());
  ASSERT_EQ(bob->Send("b1"), Status());
  ASSERT_EQ(carol->Send("c1"), Status());
  ASSERT_EQ(alice->Send("a2"), Status());
  ASSERT_EQ(carol->Leave(), Status());
  ASSERT_EQ(bob->rpc().Close(), Status());  // dropped, without Leave

  const Lines want = {{"bob", "b1"},
                      {"carol", "c1"},
                      {"SYSTEM", "carol left the chat"},
                      {"SYSTEM", "bob disconnected"}};
  EXPECT_EQ(alice->PollUntil(want.back()), want);
  Result<Messages> again = alice->Poll();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Messages());  // each message once

  // What the history holds is what a newcomer sees, in UTC.
  Messages history;
  std::unique_ptr<User> dave = Joined("dave", &history);
  ASSERT_TRUE(dave);
  EXPECT_EQ(Said(history), (Lines{{"SYSTEM", "alice joined the chat"},
                                  {"SYSTEM", "bob joined the chat"},
                                  {"SYSTEM", "carol joined the chat"},
                                  {"alice", "a1"},
                                  {"bob", "b1"},
                                  {"carol", "c1"},
                                  {"alice", "a2"},
                                  {"SYSTEM", "carol left the chat"},
                                  {"SYSTEM", "bob disconnected"}}));
  EXPECT_EQ(history[3].Timestamp.zone, Time::Zone::kUTC);
}

// Each case is one call the server refuses; the same connection is used for
// all of them and still works at the end.
TEST_F(ChatServerTest, RefusedCallsAnswerWithTheirTexts) {
  Start();
  std::unique_ptr<User> bob = Joined("bob");
  std::unique_ptr<User> alice = Connect("alice");
  ASSERT_TRUE(alice && bob);
  Messages list;
  bool flag = false;
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string want;
    bool prefixOnly = false;
  };
  RpcClient& c = alice->rpc();
  const std::vector<Case> cases = {
      {"send before joining", [&] { return alice->Send("hi"); },
       std::string(kNotJoined)},
      {"poll before joining", [&] { return alice->Poll().status(); },
       std::string(kNotJoined)},
      {"empty user ID",
       [&] { return BoundedCall(c, kJoin, std::string(), list); },
       std::string(kEmptyUserID)},
      {"reserved user ID",
       [&] { return BoundedCall(c, kJoin, std::string("SYSTEM"), list); },
       std::string(kReservedUserID)},
      {"user ID that forges a line",
       [&] {
         return BoundedCall(c, kJoin, std::string("eve\n[12:00:00] bob: hi"),
                            list);
       },
       std::string(kUserIDNotAName)},
      {"user ID of another connection",
       [&] { return BoundedCall(c, kJoin, std::string("bob"), list); },
       std::string(kUserIDTaken)},
      {"join", [&] { return alice->Join().status(); }, ""},
      {"message in another user's name",
       [&] { return alice->SendAs("bob", "it was me"); },
       std::string(kWrongSender)},
      {"leave for another connection's user",
       [&] { return BoundedCall(c, kLeave, std::string("bob"), flag); },
       std::string(kNotJoined)},
      {"content over 64 KiB",
       [&] { return alice->Send(std::string(65537, 'x')); },
       std::string(kMessageTooLong)},
      {"unknown procedure",
       [&] {
         return BoundedCall(c, "ChatServer.Kick", std::string("bob"), flag);
       },
       "unknown procedure \"ChatServer.Kick\""},
      {"argument of the wrong type",
       [&] { return BoundedCall(c, kJoin, true, list); },
       std::string(rpc::kBadArgument) + std::string(codec::kPrefix), true},
      {"content of exactly 64 KiB",
       [&] { return alice->Send(std::string(65536, 'x')); }, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Status s = k.call();
    if (k.want.empty()) {
      EXPECT_EQ(s, Status());
    } else if (k.prefixOnly) {
      ASSERT_FALSE(s.ok());
      EXPECT_THAT(s.text(), StartsWith(k.want));
    } else {
      EXPECT_EQ(s, Status::Error(k.want));
    }
  }
  Result<Messages> bobs = bob->Poll();
  ASSERT_TRUE(bobs.ok());
  ASSERT_EQ(bobs->size(), 2u);  // the join notice and the one good message
  EXPECT_EQ((*bobs)[1].Content.size(), 65536u);
  EXPECT_TRUE(
      LogHas("connection 2: \"ChatServer.SendMessage\" refused: "
             "\"not joined on this connection\""));
}

// Each case is a client that joins and then misbehaves; the server ends that
// connection, lets its user go, and alice's session goes on with the
// history intact.
TEST_F(ChatServerTest, MisbehavingClientIsDroppedWhileOthersGoOn) {
  struct Case {
    std::string name;
    std::function<std::string(Peer&)> bytes;
    std::string logged;  // the end of the "connection N ..." log line
  };
  const std::vector<Case> cases = {
      {"garbage", [](Peer&) { return std::string("\x80garbage\n", 9); },
       "dropped: malformed frame: codec: encoded unsigned integer out of "
       "range"},
      {"huge length",
       [](Peer&) {
         return std::string("\xf8\x7f\xff\xff\xff\xff\xff\xff\xff", 9);
       },
       "dropped: malformed frame: invalid message length"},
      {"frame over the limit",
       [](Peer&) { return std::string("\xfd\x10\0\0", 4); },
       "dropped: malformed frame: invalid message length"},
      {"header that is not a Request",
       [](Peer&) { return std::string("\x03\x02\x00\x01\x03\x02\x00\x01", 8); },
       "dropped: reading call header: codec: "},
      {"a call cut short, then the end",
       [](Peer& r) {
         std::string call =
             r.CallBytes(kSendMessage, 1, Message{"mallory", "half", Time()});
         return call.substr(0, call.size() - 3);
       },
       "closed by peer"},
  };
  Start();
  std::unique_ptr<User> alice = Joined("alice");
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->Send("before"), Status());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer raw(Dial(server_->Address()));
    ASSERT_NO_FATAL_FAILURE(JoinOver(raw, "mallory"));
    ASSERT_THAT(raw.Send(c.bytes(raw)), Succeeds());
    if (c.logged == "closed by peer") {
      ::shutdown(raw.fd(), SHUT_WR);
    }
    EXPECT_TRUE(raw.SeesEndOrReset());
    EXPECT_EQ(alice->PollUntil({"SYSTEM", "mallory disconnected"}),
              (Lines{{"SYSTEM", "mallory joined the chat"},
                     {"SYSTEM", "mallory disconnected"}}));
    EXPECT_TRUE(LogHas(c.logged));
    ASSERT_EQ(alice->Send("still here"), Status());
  }
  Messages history;
  std::unique_ptr<User> bob = Joined("bob", &history);
  ASSERT_TRUE(bob);
  Lines want = {{"SYSTEM", "alice joined the chat"}, {"alice", "before"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    want.push_back({"SYSTEM", "mallory joined the chat"});
    want.push_back({"SYSTEM", "mallory disconnected"});
    want.push_back({"alice", "still here"});
  }
  EXPECT_EQ(Said(history), want);
}

// A client that sends its calls and then shuts its side still gets every
// reply before the server closes, even when a reply is far larger than the
// socket takes at once (a history of 100 messages of 60,000 bytes) and the
// server goes on reading meanwhile (no backlog limit in the way).
TEST_F(ChatServerTest, CallsBeforeTheClientsEndAreStillAnswered) {
  ChatOptions options;
  options.maxPendingOutput = 64 << 20;
  // The whole 6 MB history in one reply, sent as fast as the loop goes.
  options.chat.maxPollBytes = 64 << 20;
  options.chat.sendRate = 0;
  Start(options);
  std::unique_ptr<User> alice = Joined("alice");
  ASSERT_TRUE(alice);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(alice->Send(std::string(60000, static_cast<char>('a' + i % 26))),
              Status());
  }
  Peer raw(Dial(server_->Address()));
  ASSERT_TRUE(raw.connected());
  std::string calls = raw.CallBytes(kJoin, 0, std::string("erin"));
  calls += raw.CallBytes(kSendMessage, 1, Message{"erin", "bye", Time()});
  calls += raw.CallBytes(kLeave, 2, std::string("erin"));
  ASSERT_THAT(raw.Send(calls), Succeeds());
  ASSERT_EQ(::shutdown(raw.fd(), SHUT_WR), 0);
  // Give the server time to see the end while the history is still on its
  // way; the replies are read only after that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (uint64_t seq = 0; seq < 3; ++seq) {
    Result<rpc::Response> r = raw.ReadReply();
    ASSERT_THAT(r, Succeeds());
    EXPECT_EQ(r->Seq, seq);
    EXPECT_EQ(r->Error, "");
  }
  EXPECT_TRUE(raw.SeesEndOrReset());
  EXPECT_EQ(alice->PollUntil({"SYSTEM", "erin left the chat"}),
            (Lines{{"SYSTEM", "erin joined the chat"},
                   {"erin", "bye"},
                   {"SYSTEM", "erin left the chat"}}));
}

// Stopping while eight users pipeline sends to a stored chat: every message
// that ended up in the store was answered as sent, and every other send
// failed; no sender is left without an answer, and none is told of a failure
// for a message that was kept (it would be typed again).
TEST_F(ChatServerTest, StopAnswersEveryStoredSend) {
  testutil::TempDir dir;
  ChatOptions options;
  options.store = dir.path() + "/chat.db";
  options.chat.sendRate = 0;
  Start(options);
  constexpr int kUsers = 8;
  constexpr int kSends = 400;
  struct Sent {
    std::string user, text;
    bool reply = false;
    std::optional<Status> result;
  };
  // Filled before the first call and never resized: the callbacks write
  // into their own entries.
  std::vector<Sent> sent(kUsers * kSends);
  base::Mutex mu;
  base::CondVar changed;
  int answered = 0, ended = 0;  // guarded by mu
  // After what their callbacks use, so that they close first.
  std::vector<std::unique_ptr<User>> users;
  for (int u = 0; u < kUsers; ++u) {
    users.push_back(Joined(std::string("user").append(std::to_string(u))));
    ASSERT_TRUE(users.back());
  }
  for (int i = 0; i < kSends; ++i) {
    for (int u = 0; u < kUsers; ++u) {
      Sent& s = sent[i * kUsers + u];
      s.user = std::string("user").append(std::to_string(u));
      s.text = std::string("message ").append(std::to_string(i));
      users[u]->rpc().CallAsync(
          kSendMessage, Message{s.user, s.text, Time()}, s.reply,
          [&, slot = &s](Status result) {
            base::MutexLock lock(mu);
            // Stops while three quarters of them wait for their answers.
            if (result.ok() && ++answered == kUsers * kSends / 4) {
              server_->Stop();
            }
            ++ended;
            slot->result = std::move(result);
            changed.SignalAll();
          });
    }
  }
  ASSERT_EQ(ran_.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ran_.get(), Status());
  server_.reset();  // lets the test open the store
  {
    base::MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ended < kUsers * kSends &&
           std::chrono::steady_clock::now() < deadline) {
      changed.WaitUntil(mu, deadline);
    }
    ASSERT_EQ(ended, kUsers * kSends) << "calls left without an answer";
  }
  Result<std::unique_ptr<Store>> store = Store::Open(options.store);
  ASSERT_THAT(store, Succeeds());
  Result<Messages> kept = (*store)->Last(kUsers * kSends * 2);
  ASSERT_THAT(kept, Succeeds());
  std::set<std::pair<std::string, std::string>> stored;
  for (const Message& m : *kept) stored.emplace(m.UserID, m.Content);
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.user + ": " + s.text);
    ASSERT_TRUE(s.result.has_value());
    if (stored.contains({s.user, s.text})) {
      EXPECT_TRUE(s.result->ok()) << s.result->text();
    } else {
      EXPECT_FALSE(s.result->ok()) << "answered but not kept";
    }
  }
}

// The first connection SQLite opens while CatchConnection is registered as
// an automatic extension (run for every connection the process opens): the
// service's own connection to its store, on which a test sets the page
// limit that makes the store full.
std::atomic<sqlite3*> caughtDb{nullptr};
int CatchConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3* none = nullptr;
  caughtDb.compare_exchange_strong(none, db);
  return SQLITE_OK;
}

// Store commit failures counted so far, from the service's metrics.
int CommitFailures(ChatServer& server) {
  const std::string text = server.metrics().registry().Text();
  const std::string name = "\nchat_store_commit_failures_total ";
  const std::size_t at = text.find(name);
  return at == std::string::npos ? -1
                                 : std::atoi(text.c_str() + at + name.size());
}

// A store that has no room (its page limit reached, as a full disk would):
// the service goes on serving polls and a joined user's history, refuses
// what would be recorded with the exact text, keeps a refused message out
// of the room as well as the store, and serves writes again once there is
// room; the send whose commit found none is answered then, and kept.
TEST_F(ChatServerTest, FullStoreServesReadsAndRefusesWritesUntilThereIsRoom) {
  ASSERT_EQ(sqlite3_threadsafe(), 1) << "the test shares the service's "
                                        "connection with its store thread";
  testutil::TempDir dir;
  ChatOptions options;
  options.store = dir.path() + "/chat.db";
  options.chat.sendRate = 0;
  const auto catcher = reinterpret_cast<void (*)()>(&CatchConnection);
  caughtDb = nullptr;
  ASSERT_EQ(sqlite3_auto_extension(catcher), SQLITE_OK);
  Start(options);
  sqlite3_cancel_auto_extension(catcher);
  sqlite3* db = caughtDb.load();
  ASSERT_NE(db, nullptr);
  std::unique_ptr<User> alice = Joined("alice");
  std::unique_ptr<User> bob = Joined("bob");
  ASSERT_TRUE(alice && bob);
  // The limit cannot go below the file's pages: the file may not grow.
  ASSERT_EQ(
      sqlite3_exec(db, "PRAGMA max_page_count=1", nullptr, nullptr, nullptr),
      SQLITE_OK);

  // A message larger than a page needs new pages: its commit fails, and
  // its answer waits for the commit that succeeds.
  const std::string big(60000, 'a');
  bool aliceReply = false;
  std::promise<Status> aliceSent;
  alice->rpc().CallAsync(kSendMessage, Message{"alice", big, Time()},
                         aliceReply,
                         [&aliceSent](Status s) { aliceSent.set_value(s); });
  ASSERT_TRUE(LogHas("database or disk is full"));

  Result<Messages> polled = bob->Poll();
  ASSERT_THAT(polled, Succeeds());
  Status refusedSend = bob->Send("refused");
  EXPECT_EQ(refusedSend.text(), kChatStoreFull);
  Status refusedLeave = bob->Leave();
  EXPECT_EQ(refusedLeave.text(), kChatStoreFull);
  std::unique_ptr<User> carol = Connect("carol");
  ASSERT_TRUE(carol);
  Result<Messages> carolJoined = carol->Join();
  ASSERT_FALSE(carolJoined.ok());
  EXPECT_EQ(carolJoined.status().text(), kChatStoreFull);
  Result<Messages> bobAgain = bob->Join();  // records nothing
  EXPECT_THAT(bobAgain, Succeeds());
  // Retries fail too, and the log says it once.
  ASSERT_TRUE(
      testutil::Eventually([&] { return CommitFailures(*server_) >= 2; }));
  int fullLines = 0;
  for (const std::string& line : Log()) {
    fullLines += line.find("database or disk is full") != std::string::npos;
  }
  EXPECT_EQ(fullLines, 1);

  ASSERT_EQ(sqlite3_exec(db, "PRAGMA max_page_count=1000000", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::future<Status> answer = aliceSent.get_future();
  ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
  Status aliceAnswer = answer.get();
  EXPECT_TRUE(aliceAnswer.ok()) << aliceAnswer.text();
  Status sentAfter = bob->Send("after");
  EXPECT_TRUE(sentAfter.ok()) << sentAfter.text();
  Result<Messages> alicePolled = alice->Poll();
  ASSERT_THAT(alicePolled, Succeeds());
  EXPECT_EQ(Said(*alicePolled),
            (Lines{{"SYSTEM", "bob joined the chat"}, {"bob", "after"}}));

  server_->Stop();
  ASSERT_EQ(ran_.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(ran_.get(), Status());
  server_.reset();
  Result<std::unique_ptr<Store>> store = Store::Open(options.store);
  ASSERT_THAT(store, Succeeds());
  Result<Messages> kept = (*store)->Last(100);
  ASSERT_THAT(kept, Succeeds());
  Lines said = Said(*kept);
  ASSERT_EQ(said.size(), 6u);
  EXPECT_EQ(Lines(said.begin(), said.begin() + 4),
            (Lines{{"SYSTEM", "alice joined the chat"},
                   {"SYSTEM", "bob joined the chat"},
                   {"alice", big},
                   {"bob", "after"}}));
  // Connections close at the stop in no particular order.
  EXPECT_THAT(
      Lines(said.begin() + 4, said.end()),
      testing::UnorderedElementsAre(
          std::pair<std::string, std::string>("SYSTEM", "alice disconnected"),
          std::pair<std::string, std::string>("SYSTEM", "bob disconnected")));
}

TEST_F(ChatServerTest, ConnectionsBeyondTheLimitAreRefused) {
  ChatOptions options;
  options.maxConnections = 2;
  Start(options);
  std::unique_ptr<User> alice = Joined("alice");
  std::unique_ptr<User> bob = Joined("bob");
  ASSERT_TRUE(alice && bob);
  std::unique_ptr<User> carol = Connect("carol");
  ASSERT_TRUE(carol);
  Result<Messages> refused = carol->Join();
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.status().text(), testutil::kCallHung);
  EXPECT_TRUE(LogHas(" refused: too many connections (2)"));

  // Once bob has gone, there is room again.
  ASSERT_EQ(bob->rpc().Close(), Status());
  Lines seen = alice->PollUntil({"SYSTEM", "bob disconnected"});
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (std::pair<std::string, std::string>{
                             "SYSTEM", "bob disconnected"}));
  std::unique_ptr<User> dave = Joined("dave");
  ASSERT_TRUE(dave);
  EXPECT_TRUE(dave->Poll().ok());
}

// A client that sends calls without reading the replies is no longer read
// once its replies pile up; everyone else is served as before.
TEST_F(ChatServerTest, ClientThatReadsNoRepliesIsNoLongerRead) {
  ChatOptions options;
  options.maxLoggedRefusals = 3;
  Start(options);
  std::unique_ptr<User> alice = Joined("alice");
  ASSERT_TRUE(alice);
  Peer flood(Dial(server_->Address()));
  ASSERT_TRUE(flood.connected());
  const int flags = ::fcntl(flood.fd(), F_GETFL);
  ASSERT_EQ(::fcntl(flood.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  // One stream of calls: the first carries the Request description, the
  // batch after it is repeated for ever.
  const std::string head =
      flood.CallBytes(kGetMessages, 0, std::string("nobody"));
  std::string batch;
  for (uint64_t seq = 1; seq <= 1000; ++seq) {
    batch += flood.CallBytes(kGetMessages, seq, std::string("nobody"));
  }
  bool inHead = true;
  std::size_t at = 0;
  std::size_t sent = 0;
  // Rounds of sending until the socket is full, 100 ms apart. A server that
  // keeps reading makes room again each time; one that has stopped reading
  // leaves the socket full. Bounded by 256 MiB and kWait.
  bool stalled = false;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!stalled && sent < (256u << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    std::size_t accepted = 0;
    for (;;) {
      const std::string& part = inHead ? head : batch;
      ssize_t n =
          ::send(flood.fd(), part.data() + at, part.size() - at, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ASSERT_GT(n, 0) << std::strerror(errno);
      accepted += static_cast<std::size_t>(n);
      at += static_cast<std::size_t>(n);
      if (at == part.size()) {
        at = 0;
        inHead = false;
      }
    }
    sent += accepted;
    stalled = accepted == 0;
    if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stalled) << "the server went on reading: " << sent << " bytes";
  ASSERT_EQ(alice->Send("unaffected"), Status());
  EXPECT_TRUE(alice->Poll().ok());
  EXPECT_TRUE(
      LogHas("\"ChatServer.GetMessages\" refused: "
             "\"not joined on this connection\""));
  EXPECT_TRUE(LogHas(": further refusals are not logged"));
  int refusals = 0;
  for (const std::string& line : Log()) {
    if (line.find(" refused: ") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 3);
}

// A peer that stops sending and reading, whether after a whole call or in the
// middle of one, is closed once the idle limit passes without a completed
// call; its user leaves with the notice and the ID is free again. A client
// that keeps polling is never idle.
TEST_F(ChatServerTest, IdleConnectionsAreClosedAndTheirUsersFreed) {
  ChatOptions options;
  options.idleTimeout = std::chrono::seconds(1);
  Start(options);
  std::unique_ptr<User> alice = Joined("alice");
  ASSERT_TRUE(alice);
  struct Case {
    std::string name;
    bool halfCall;
  };
  for (const Case& c :
       {Case{"silent after a call", false}, Case{"stalled mid-call", true}}) {
    SCOPED_TRACE(c.name);
    Peer raw(Dial(server_->Address()));
    ASSERT_NO_FATAL_FAILURE(JoinOver(raw, "mallory"));
    if (c.halfCall) {
      const std::string call = raw.CallBytes(kGetMessages, 1, std::string("x"));
      ASSERT_THAT(raw.Send(call.substr(0, call.size() / 2)), Succeeds());
    }
    // alice polls all along (every 10 ms) and outlives the limit.
    EXPECT_EQ(alice->PollUntil({"SYSTEM", "mallory disconnected"}),
              (Lines{{"SYSTEM", "mallory joined the chat"},
                     {"SYSTEM", "mallory disconnected"}}));
    EXPECT_TRUE(raw.SeesEndOrReset());
    std::unique_ptr<User> again = Joined("mallory");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->Leave(), Status());
    ASSERT_EQ(alice->PollUntil({"SYSTEM", "mallory left the chat"}).back(),
              (std::pair<std::string, std::string>{"SYSTEM",
                                                   "mallory left the chat"}));
  }
  EXPECT_TRUE(LogHas(" closed: no call completed in 1 s"));
  EXPECT_TRUE(alice->Poll().ok());
}

TEST_F(ChatServerTest, ListensOnIPv6) {
  ChatOptions options;
  options.listen = "[::1]:0";
  Start(options);
  EXPECT_THAT(server_->Address(), StartsWith("[::1]:"));
  std::unique_ptr<User> alice = Joined("alice");
  ASSERT_TRUE(alice);
  EXPECT_TRUE(alice->Poll().ok());
}

ChatOptions ListenOn(std::string address) {
  ChatOptions options;
  options.listen = std::move(address);
  return options;
}

TEST(ChatServerListen, ReportsAnAddressInUse) {
  ChatServer first(ListenOn("127.0.0.1:0"));
  ASSERT_EQ(first.Listen(), Status());
  const std::string taken = first.Address();
  ChatServer second(ListenOn(taken));
  EXPECT_EQ(second.Listen(),
            Status::Error("listen tcp " + taken + ": Address already in use"));
  ChatServer bad(ListenOn("::1:80"));
  EXPECT_THAT(bad.Listen().text(), HasSubstr("listen tcp ::1:80: "));
}

}  // namespace
}  // namespace chatrpc::server

namespace chatrpc::server {
namespace {

// With the service's default of 32 connections an address, the 33rd from
// 127.0.0.1 is closed at once, with one log line however many follow.
TEST_F(ChatServerTest, ConnectionsFromOneAddressAreLimited) {
  Start();
  std::vector<base::UniqueFd> open;
  for (int i = 0; i < 32; ++i) {
    open.push_back(testutil::Dial(server_->Address()));
    ASSERT_TRUE(open.back().valid());
  }
  for (int i = 0; i < 2; ++i) {
    base::UniqueFd more = testutil::Dial(server_->Address());
    ASSERT_TRUE(more.valid());
    char byte = 0;
    EXPECT_EQ(::recv(more.get(), &byte, 1, 0), 0);  // closed, within kWait
  }
  EXPECT_TRUE(LogHas("refused: too many connections from its address (32)"));
  int lines = 0;
  for (const std::string& line : Log()) {
    lines += line.find("from its address") != std::string::npos;
  }
  EXPECT_EQ(lines, 1);
  // A connection already open is served.
  Peer raw(std::move(open.front()));
  JoinOver(raw, "alice");
}

// A peer calling a procedure named by 200,000 control bytes, again and
// again: the log shows each name cut short and stops after a few lines.
TEST_F(ChatServerTest, AFloodOfBadCallsHardlyGrowsTheLog) {
  Start();
  Peer raw(testutil::Dial(server_->Address()));
  ASSERT_TRUE(raw.connected());
  const std::string name(200000, '\x01');
  for (int seq = 0; seq < 12; ++seq) {
    ASSERT_THAT(raw.Send(raw.CallBytes(name, seq, std::string("x"))),
                Succeeds());
    Result<rpc::Response> reply = raw.ReadReply();
    ASSERT_THAT(reply, Succeeds());
    EXPECT_THAT(reply->Error, StartsWith("unknown procedure"));
  }
  ASSERT_TRUE(LogHas("further refusals are not logged"));
  std::size_t bytes = 0;
  for (const std::string& line : Log()) bytes += line.size() + 1;
  EXPECT_LT(bytes, 10u * 1024);
  EXPECT_TRUE(LogHas("...(200000 bytes)"));
}

Status Authenticate(RpcClient& c, const std::string& user,
                    const std::string& password) {
  bool ok = false;
  Status s = BoundedCall(c, chat::kAuthenticate,
                         chat::Credentials{user, password}, ok);
  if (s.ok() && !ok) return Status::Error("replied false");
  return s;
}

TEST_F(ChatServerTest, AuthenticateWithoutAccountsIsRefused) {
  Start();
  std::unique_ptr<User> alice = Connect("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(Authenticate(alice->rpc(), "alice", "secret"),
            Status::Error(std::string(kAccountsNotEnabled)));
  EXPECT_THAT(alice->Join(), Succeeds());
}

// A service with accounts for alice and bob.
class AccountsTest : public ChatServerTest {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(SetPassword(path_, "alice", "alice's secret"), Status());
    ASSERT_EQ(SetPassword(path_, "bob", "bob's secret"), Status());
    ChatOptions options;
    options.accounts = path_;
    Start(options);
  }
  testutil::TempDir dir_;
  const std::string path_ = dir_.path() + "/accounts";
};

TEST_F(AccountsTest, JoinsOnlyAsTheUserItProved) {
  std::unique_ptr<User> alice = Connect("alice");
  ASSERT_TRUE(alice);
  RpcClient& c = alice->rpc();
  const Status required = Status::Error(std::string(kAuthenticationRequired));
  const Status wrong = Status::Error(std::string(kWrongPassword));
  EXPECT_EQ(alice->Join().status(), required);
  EXPECT_EQ(Authenticate(c, "alice", "bob's secret"), wrong);
  EXPECT_EQ(Authenticate(c, "carol", "alice's secret"), wrong);
  EXPECT_EQ(alice->Join().status(), required);
  EXPECT_EQ(Authenticate(c, "alice", "alice's secret"), Status());
  EXPECT_THAT(alice->Join(), Succeeds());
  ASSERT_EQ(alice->Send("hi"), Status());
  // Proving alice says nothing about bob, not even whether bob is here.
  Messages list;
  EXPECT_EQ(BoundedCall(c, kJoin, std::string("bob"), list), required);
  for (const std::string& line : Log()) {
    EXPECT_THAT(line, testing::Not(HasSubstr("secret")));
    EXPECT_THAT(line, testing::Not(HasSubstr("$argon2")));
  }
}

TEST_F(AccountsTest, FifthFailureLocksTheAddressOut) {
  std::unique_ptr<User> eve = Connect("alice");
  std::unique_ptr<User> other = Connect("bob");
  ASSERT_TRUE(eve && other);
  for (int i = 0; i < kMaxFailures; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Authenticate(eve->rpc(), "alice", "guess"),
              Status::Error(std::string(kWrongPassword)));
  }
  const Status locked = Status::Error(std::string(kTooManyAttempts));
  EXPECT_EQ(Authenticate(eve->rpc(), "alice", "alice's secret"), locked);
  // Another connection from the same address is locked out as well.
  EXPECT_EQ(Authenticate(other->rpc(), "bob", "bob's secret"), locked);
  EXPECT_TRUE(LogHas("address 127.0.0.1: 5 failed logins, refused for 60 s"));
}

TEST_F(AccountsTest, ReloadDisconnectsARemovedUser) {
  std::unique_ptr<User> alice = Connect("alice");
  std::unique_ptr<User> bob = Connect("bob");
  ASSERT_TRUE(alice && bob);
  ASSERT_EQ(Authenticate(alice->rpc(), "alice", "alice's secret"), Status());
  ASSERT_EQ(Authenticate(bob->rpc(), "bob", "bob's secret"), Status());
  ASSERT_THAT(alice->Join(), Succeeds());
  ASSERT_THAT(bob->Join(), Succeeds());

  ASSERT_EQ(RemoveUser(path_, "bob"), Status());
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_EQ(alice->PollUntil({"SYSTEM", "bob disconnected"}),
            (Lines{{"SYSTEM", "bob joined the chat"},
                   {"SYSTEM", "bob disconnected"}}));
  EXPECT_TRUE(LogHas("accounts reloaded: 1 users"));
  EXPECT_TRUE(LogHas(" closed: its user's account was removed"));
  // A file that does not parse keeps the accounts in use.
  {
    base::UniqueFd f(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_THAT(base::WriteAll(f.get(), "no colon here\n"), Succeeds());
  }
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  EXPECT_TRUE(
      LogHas("accounts reload failed, keeping the accounts in use: accounts " +
             path_ + ":2: want userID:hash"));
  EXPECT_EQ(alice->Send("still here"), Status());
}

}  // namespace
}  // namespace chatrpc::server
