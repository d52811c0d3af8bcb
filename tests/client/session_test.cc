/*
 * Tests how the client keeps a chat going when its connection fails: the wait between tries, the
 * lines shown after a rejoin, and the Session as a whole. The Session tests talk to a
 * ScriptedPeer, whose handler picks each answer by the method called and the connection's number,
 * counted from 0. Start joins on connection 0 and then runs the Session on its own thread; the
 * test reads lines through Shown and looks at the calls the peer received. Counts and flags used
 * in the handlers are atomic, as they are shared across threads.
 */
#include "client/internal/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "tests/testutil/scripted_peer.h"
#include "tests/testutil/status_matchers.h"

namespace chatrpc::client::internal {
namespace {

using ::chatrpc::testutil::Succeeds;

using chat::Message;
using codec::Time;
using std::chrono::milliseconds;
using testing::ElementsAre;
using testutil::Answer;
using testutil::ReceivedCall;
using testutil::ScriptedPeer;

TEST(Backoff, DoublesFromHalfASecondToThirtyWithJitter) {
  struct Case {
    int attempt;
    double unit;
    milliseconds want;
  };
  // The wait is 500 ms doubled attempt times and capped at 30000, then scaled by 0.8 to 1.2 as
  // unit goes from 0 to 1, and capped again. Attempt 6 shows the order: 32000 is cut to 30000,
  // which unit 0 turns into 24000, not 25600. Attempt 60 would overflow 64 bits if doubled without
  // a limit.
  const Case cases[] = {
      {0, 0.5, milliseconds(500)},    {0, 0.0, milliseconds(400)},
      {0, 1.0, milliseconds(600)},    {1, 0.5, milliseconds(1000)},
      {5, 0.5, milliseconds(16000)},  {6, 0.5, milliseconds(30000)},
      {6, 0.0, milliseconds(24000)},  {6, 1.0, milliseconds(30000)},
      {60, 0.5, milliseconds(30000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.attempt << " " << c.unit);
    EXPECT_EQ(Backoff(c.attempt, c.unit, kFirstBackoff, kMaxBackoff), c.want);
  }
}

TEST(CatchUp, ShowsWhatCameAfterTheLastMessageShown) {
  const Time t = Time::Utc(testutil::UtcSeconds(2025, 1, 15, 8, 1, 2));
  const Message a{"bob", "a", t}, b{"SYSTEM", "carol joined", t},
      c{"carol", "c", t};
  struct Case {
    std::string name;
    std::optional<Message> lastShown;
    std::vector<Message> history;
    std::vector<std::string> want;
  };
  // The last entry equal to lastShown counts, and only what follows it is returned. With a, b, a,
  // c and a shown last, that leaves c; matching the first a would show b and a again. Without a
  // match the whole history comes between two marker lines, even when it is empty.
  const Case cases[] = {
      {"newer entries only",
       a,
       {a, b, c},
       {"[08:01:02] carol joined", "[08:01:02] carol: c"}},
      {"the last of equal entries counts",
       a,
       {a, b, a, c},
       {"[08:01:02] carol: c"}},
      {"nothing newer", c, {a, b, c}, {}},
      {"no match: the whole history",
       Message{"bob", "gone", t},
       {a, c},
       {"--- Chat History ---", "[08:01:02] bob: a", "[08:01:02] carol: c",
        "--- End History ---"}},
      {"nothing shown before",
       std::nullopt,
       {a},
       {"--- Chat History ---", "[08:01:02] bob: a", "--- End History ---"}},
      {"an empty history",
       a,
       {},
       {"--- Chat History ---", "--- End History ---"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(CatchUp(k.lastShown, k.history), k.want);
  }
}

// A Session on the first connection to peer, joined, with its thread.
class SessionTest : public testing::Test {
 protected:
  void Start(ScriptedPeer& peer) {
    Result<std::unique_ptr<ChatClient>> chat =
        NewChatClient(peer.addr(), "alice");
    ASSERT_THAT(chat, Succeeds());
    ASSERT_TRUE((*chat)->Join().ok());
    session_.emplace(peer.addr(), "alice", std::move(chat).value(),
                     std::nullopt,
                     Session::Options{milliseconds(20), milliseconds(80), ""});
    thread_ = std::jthread([this] { session_->Run(); });
  }
  void TearDown() override {
    // Run has to be told to end before the fixture is destroyed, since the jthread's destructor
    // joins and the lambda takes no stop token. session_ is empty if Start failed early.
    if (session_) session_->Stop();
  }
  // Waits, bounded, until n lines were shown in all; all of them.
  std::vector<std::string> Shown(size_t n) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each poll ends after 50 ms, so the deadline is looked at again even if nothing arrives. On a
    // timeout fewer than n lines come back, and the caller's matcher reports the difference.
    while (shown_.size() < n && std::chrono::steady_clock::now() < deadline) {
      pollfd p{session_->wakeFd(), POLLIN, 0};
      (void)::poll(&p, 1, 50);
      for (std::string& line : session_->TakeShown()) {
        shown_.push_back(std::move(line));
      }
    }
    return shown_;
  }

  std::optional<Session> session_;
  std::jthread thread_;  // after session_: joined before it goes
  std::vector<std::string> shown_;
};

const Time kT = Time::Utc(testutil::UtcSeconds(2025, 1, 15, 8, 1, 2));

TEST_F(SessionTest, LostConnectionIsShownOnceAndMended) {
  std::atomic<int> polls = 0;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    // polls counts over both connections: 0 delivers "before", 1 hangs up, and 2, the first poll
    // on connection 1, delivers "after". The rejoin's history contains "before", the last message
    // shown, so only "missed" is shown from it.
    if (c.header.ServiceMethod == kGetMessages && c.connection == 0) {
      if (polls++ == 0) {
        a.messages = {{"bob", "before", kT}};
      } else {
        a.hangUp = true;
      }
    }
    if (c.header.ServiceMethod == kJoin && c.connection > 0) {
      a.messages = {
          {"bob", "older", kT}, {"bob", "before", kT}, {"bob", "missed", kT}};
    }
    if (c.header.ServiceMethod == kGetMessages && c.connection == 1 &&
        polls++ == 2) {
      a.messages = {{"bob", "after", kT}};
    }
    return a;
  });
  Start(peer);
  EXPECT_THAT(Shown(5),
              ElementsAre("[08:01:02] bob: before",
                          "Connection lost: unexpected EOF; "
                          "reconnecting",
                          "Reconnected as [alice]", "[08:01:02] bob: missed",
                          "[08:01:02] bob: after"));
  std::vector<ReceivedCall> joins = peer.calls(kJoin);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[1].connection, 1);
  EXPECT_EQ(joins[1].userID, "alice");

  ASSERT_TRUE(session_->Send("still here"));
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 1));
  EXPECT_EQ(peer.calls(kSendMessage)[0].connection, 1);
}

TEST_F(SessionTest, RefusedRejoinIsRetriedAndShownOnce) {
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kGetMessages && c.connection == 0) {
      a.hangUp = true;
    }
    // Connections 1 to 3 are refused and connection 4 gets in. With the Join made in Start the
    // peer sees five, while the refusal is shown once.
    if (c.header.ServiceMethod == kJoin && c.connection >= 1 &&
        c.connection <= 3) {
      a.error = "user ID is already joined on another connection";
    }
    return a;
  });
  Start(peer);
  EXPECT_THAT(Shown(5),
              ElementsAre("Connection lost: unexpected EOF; reconnecting",
                          "Join refused: user ID is already joined on "
                          "another connection; retrying",
                          "Reconnected as [alice]", "--- Chat History ---",
                          "--- End History ---"));
  EXPECT_EQ(peer.calls(kJoin).size(), 5u);
}

// The service dropped the user but kept the connection (its polls are
// answered "not joined on this connection"): the session joins again on
// that connection and says so once. It once stayed silent until a send
// failed.
TEST_F(SessionTest, DroppedUserJoinsAgainAndSaysSoOnce) {
  std::atomic<int> joins = 0;
  std::atomic<int> polls = 0;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    // The Join in Start takes count 0, so 1 is the session's own Join on the same connection. No
    // message was shown before it, so its history is shown whole.
    if (c.header.ServiceMethod == kJoin && joins++ == 1) {
      a.messages = {{"bob", "while away", kT}};
    }
    // Dropped after the first poll, until the second Join; then the
    // next polls are answered as usual.
    if (c.header.ServiceMethod == kGetMessages && polls++ >= 1 && joins < 2) {
      a.error = std::string(chat::kNotJoined);
    }
    return a;
  });
  Start(peer);
  EXPECT_THAT(Shown(4),
              ElementsAre("Joined again as [alice]", "--- Chat History ---",
                          "[08:01:02] bob: while away", "--- End History ---"));
  ASSERT_TRUE(peer.WaitForCalls(kGetMessages, polls + 2));
  EXPECT_EQ(Shown(4).size(), 4u);  // nothing more after the polls went on
  std::vector<ReceivedCall> calls = peer.calls(kJoin);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].connection, 0);
}

TEST_F(SessionTest, SendsInOrderAndRefusesWhileDisconnected) {
  std::atomic<bool> hangUp = false;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    // A refused message doesn't hold up the next: "three" still arrives. Send returns true for
    // "two" as well, because the service's error comes later, as a shown line.
    if (c.header.ServiceMethod == kSendMessage && c.message.Content == "two") {
      a.error = "too fast";
    }
    // From the moment the test says so, every connection ends at its first
    // call, so the session stays disconnected.
    a.hangUp = hangUp && c.header.ServiceMethod != kSendMessage;
    return a;
  });
  Start(peer);
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(session_->Send(text));
  }
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 3));
  std::vector<std::string> sent;
  for (const ReceivedCall& c : peer.calls(kSendMessage)) {
    sent.push_back(c.message.Content);
  }
  EXPECT_THAT(sent, ElementsAre("one", "two", "three"));
  EXPECT_THAT(Shown(1), ElementsAre("Send error: too fast"));

  hangUp = true;
  EXPECT_THAT(Shown(2), ElementsAre("Send error: too fast",
                                    "Connection lost: unexpected EOF; "
                                    "reconnecting"));
  // The wait for the lost-connection line comes first, so that the session already knows it is
  // disconnected when Send is tried.
  EXPECT_FALSE(session_->Send("while away"));
  EXPECT_EQ(peer.calls(kSendMessage).size(), 3u);
}

}  // namespace
}  // namespace chatrpc::client::internal
