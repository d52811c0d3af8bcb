/*
 * Runs a ChatClient inside the test process against a ScriptedPeer, whose handler turns a received
 * call into an Answer and which records the calls for later checks. The first tests make calls one
 * at a time and compare what the peer received and what came back. The PollerTest ones give
 * receiveMessages a pipe to print to, and run it on its own thread or, once the client is closed,
 * directly. There the client is closed and the poller has ended before the pipe is read.
 */
#include "client/chat_client.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "base/notification.h"
#include "base/unique_fd.h"
#include "client/internal/render.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/scripted_peer.h"
#include "tests/testutil/status_matchers.h"

namespace chatrpc::client {
namespace {

using ::chatrpc::testutil::Succeeds;

using chat::Message;
using codec::Time;
using testing::ElementsAre;
using testutil::Answer;
using testutil::ReceivedCall;
using testutil::ScriptedPeer;

// Gives null after recording the failure, so callers must assert the pointer before using it. The
// check here is an EXPECT because an ASSERT can stand only in a function that returns void.
std::unique_ptr<ChatClient> MustConnect(const ScriptedPeer& peer,
                                        std::string_view userID) {
  Result<std::unique_ptr<ChatClient>> chat = NewChatClient(peer.addr(), userID);
  EXPECT_THAT(chat, Succeeds());
  return chat.ok() ? std::move(chat).value() : nullptr;
}

const Time kNoon = Time::Utc(testutil::UtcSeconds(2025, 1, 15, 12, 0, 0));

TEST(ChatClient, SendMessageCarriesUserIDTextAndZeroTime) {
  ScriptedPeer peer;
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->SendMessage("hello  world").ok());
  std::vector<ReceivedCall> sent = peer.calls(kSendMessage);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.Seq, 0u);
  EXPECT_EQ(sent[0].message, (Message{"alice", "hello  world", Time{}}));
  chat->Close();
}

TEST(ChatClient, EveryCallCarriesTheUserIDEvenWhenEmpty) {
  ScriptedPeer peer;
  auto chat = MustConnect(peer, "");
  ASSERT_TRUE(chat);
  EXPECT_TRUE(chat->Join().ok());
  EXPECT_TRUE(chat->SendMessage("").ok());
  EXPECT_TRUE(chat->GetMessages().ok());
  EXPECT_TRUE(chat->Leave().ok());
  // Calls are recorded in order of arrival, so the index is also the expected Seq: Join 0,
  // SendMessage 1, GetMessages 2, Leave 3.
  std::vector<ReceivedCall> calls = peer.calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::string_view want[] = {kJoin, kSendMessage, kGetMessages, kLeave};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(calls[i].header.ServiceMethod, want[i]);
    EXPECT_EQ(calls[i].header.Seq, i);
    // A call fills either userID or message.UserID and leaves the other empty, so with an empty
    // user ID both can be checked for all four.
    EXPECT_EQ(calls[i].userID, "");
    EXPECT_EQ(calls[i].message.UserID, "");
  }
  chat->Close();
}

TEST(ChatClient, RepliesComeBackUnchanged) {
  const std::vector<Message> history = {{"SYSTEM", "welcome", kNoon},
                                        {"bob", "hi", kNoon}};
  // The handler refers to history, which is declared before the peer and therefore destroyed after
  // it.
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kJoin) a.messages = history;
    if (c.header.ServiceMethod == kGetMessages) a.messages = {history[1]};
    a.reply = false;  // a false boolean is still a success
    return a;
  });
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  Result<std::vector<Message>> joined = chat->Join();
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(*joined, history);
  Result<std::vector<Message>> polled = chat->GetMessages();
  ASSERT_TRUE(polled.ok());
  EXPECT_THAT(*polled, ElementsAre(history[1]));
  EXPECT_TRUE(chat->SendMessage("x").ok());
  EXPECT_TRUE(chat->Leave().ok());
  chat->Close();
}

TEST(ChatClient, ServiceErrorTextsComeBackUnchanged) {
  ScriptedPeer peer([](const ReceivedCall& c) {
    return Answer{.error = "no " + c.header.ServiceMethod};
  });
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->Join().status().text(), "no ChatServer.Join");
  EXPECT_EQ(chat->SendMessage("x").text(), "no ChatServer.SendMessage");
  EXPECT_EQ(chat->GetMessages().status().text(), "no ChatServer.GetMessages");
  EXPECT_EQ(chat->Leave().text(), "no ChatServer.Leave");
  chat->Close();
}

TEST(ChatClient, PollDeliversEachMessageInOrderOrNothingOnFailure) {
  std::atomic<int> polls{0};
  ScriptedPeer peer([&](const ReceivedCall&) {
    // Only the second poll fails; the others would bring two messages.
    if (++polls == 2) return Answer{.error = "busy"};
    return Answer{
        .messages = {{"bob", "one", kNoon}, {"SYSTEM", "two", kNoon}}};
  });
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  std::vector<Message> got;
  auto deliver = [&](Message m) { got.push_back(std::move(m)); };
  EXPECT_THAT(chat->Poll(deliver), Succeeds());
  EXPECT_THAT(got, ElementsAre(Message{"bob", "one", kNoon},
                               Message{"SYSTEM", "two", kNoon}));
  // Cleared so that a message delivered by the failing poll would show up below.
  got.clear();
  EXPECT_EQ(chat->Poll(deliver).text(), "busy");
  EXPECT_TRUE(got.empty());
  chat->Close();
  // This failure comes from the closed client itself: the peer still counts two polls, not three.
  EXPECT_EQ(chat->Poll(deliver).text(), rpc::kShutDown);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(peer.calls(kGetMessages).size(), 2u);
}

TEST(ChatClient, RefusedConnectionIsTheConnectFailure) {
  // A port that was just free: nothing listens there.
  std::string addr;
  { addr = ScriptedPeer().addr(); }
  Result<std::unique_ptr<ChatClient>> chat = NewChatClient(addr, "alice");
  ASSERT_FALSE(chat.ok());
  EXPECT_THAT(chat.status().text(),
              testing::StartsWith("dial tcp " + addr + ": "));
}

TEST(ChatClient, CallsAfterCloseFailAtOnceWithoutReachingTheService) {
  ScriptedPeer peer;
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  ASSERT_TRUE(chat->Join().ok());
  chat->Close();
  EXPECT_EQ(chat->SendMessage("late").text(), rpc::kShutDown);
  EXPECT_EQ(chat->GetMessages().status().text(), rpc::kShutDown);
  EXPECT_EQ(chat->Leave().text(), rpc::kShutDown);
  EXPECT_EQ(chat->Join().status().text(), rpc::kShutDown);
  chat->Close();  // a second Close changes nothing
  // Once the peer has seen the connection end, no late call can still be on its way, so the count
  // of 1, the Join, is final.
  EXPECT_TRUE(peer.WaitForClosedConnections(1));
  EXPECT_EQ(peer.calls().size(), 1u);
}

// Reads everything written to the pipe so far, without blocking.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  // On an empty pipe read returns -1, which ends the loop. This depends on the O_NONBLOCK set in
  // SetUp: the fixture holds the write end open, so a blocking read would wait forever.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

class PollerTest : public testing::Test {
 protected:
  void SetUp() override {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    readEnd_.Reset(p[0]);
    writeEnd_.Reset(p[1]);
  }
  // Runs the poller on its own thread until the test closes the client.
  void StartPoller(ChatClient& chat) {
    // The thread uses chat by reference until receiveMessages returns, so a test must wait for the
    // poller's end before chat goes out of scope.
    poller_ = std::jthread([this, &chat] {
      chat.receiveMessages(writeEnd_.get());
      ended_.set_value();
    });
  }
  // Closes the client and expects the poller to end soon after.
  void CloseAndExpectPollerEnds(ChatClient& chat) {
    chat.Close();
    // The promise is set after receiveMessages has returned, so a ready future means that the
    // client and the pipe are no longer in use by the poller. A promise hands out its future once,
    // so a test can call this only once.
    if (ended_.get_future().wait_for(std::chrono::seconds(10)) !=
        std::future_status::ready) {
      ADD_FAILURE() << "poller did not end after Close";
      std::_Exit(1);  // a hang must fail, and the thread cannot be joined
    }
  }
  base::UniqueFd readEnd_, writeEnd_;
  std::promise<void> ended_;
  // Declared last and so destroyed first: its destructor joins the thread while the pipe and the
  // promise still exist.
  std::jthread poller_;
};

TEST_F(PollerTest, PrintsWhatEachPollReturnsAndIgnoresFailures) {
  const Message one{"bob", "one", kNoon}, two{"SYSTEM", "two", kNoon},
      three{"alice", "mine", kNoon};
  // Poll by poll: two messages, a failure, nothing, the user's own message
  // twice, then nothing again.
  std::atomic<int> polls = 0;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod != kGetMessages) return a;
    // The count before the increment picks the answer. Polls 2, 5 and later match no case and get
    // an empty answer.
    switch (polls++) {
      case 0:
        a.messages = {one, two};
        break;
      case 1:
        a.error = "busy";
        break;
      case 3:
      case 4:
        a.messages = {three};
        break;
    }
    return a;
  });
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  StartPoller(*chat);
  // The sixth poll starts only after the fifth's reply was printed.
  EXPECT_TRUE(peer.WaitForCalls(kGetMessages, 6));
  CloseAndExpectPollerEnds(*chat);
  // A message prints a line feed, its line and a new prompt. The failed and the empty polls leave
  // no trace, the SYSTEM message has no name before its text, and the user's own message is not
  // filtered out or merged when it comes twice.
  EXPECT_EQ(Drain(readEnd_.get()),
            "\n[12:00:00] bob: one\n> \n[12:00:00] two\n> "
            "\n[12:00:00] alice: mine\n> \n[12:00:00] alice: mine\n> ");
  for (const ReceivedCall& c : peer.calls(kGetMessages)) {
    EXPECT_EQ(c.userID, "alice");
  }
}

TEST_F(PollerTest, StopWithNoTickWaitingEndsWithoutAPoll) {
  ScriptedPeer peer;
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  // Closing first means that no second thread is needed. The empty pipe and the empty call list
  // show that the stop is noticed before a poll is made.
  chat->Close();
  chat->receiveMessages(writeEnd_.get());  // returns: the signal is raised
  EXPECT_EQ(Drain(readEnd_.get()), "");
  EXPECT_TRUE(peer.calls().empty());
}

TEST_F(PollerTest, CloseDuringAPollEndsThePoller) {
  base::Notification release;  // lets the peer's stuck poll go at the end
  ScriptedPeer peer([&](const ReceivedCall&) {
    release.WaitUntil(std::chrono::steady_clock::now() +
                      std::chrono::seconds(10));
    return Answer{.messages = {{"bob", "too late", kNoon}}};
  });
  auto chat = MustConnect(peer, "alice");
  ASSERT_TRUE(chat);
  StartPoller(*chat);
  // The peer has the poll and is holding back its answer, so the Close that follows hits a call in
  // progress.
  ASSERT_TRUE(peer.WaitForCalls(kGetMessages, 1));
  CloseAndExpectPollerEnds(*chat);
  // Comes after the poller has ended, so the late message finds nobody to print it. Without this
  // the handler would hold on for its full 10 seconds.
  release.Notify();
  EXPECT_EQ(Drain(readEnd_.get()), "");
}

}  // namespace
}  // namespace chatrpc::client
