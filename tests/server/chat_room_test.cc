#include "server/chat_room.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/status_matchers.h"

namespace chatrpc::server {
namespace {

using ::chatrpc::testutil::Succeeds;

using chat::Message;
using codec::Time;
using Messages = std::vector<Message>;

// A room with a clock that ticks one second per stamp, so every stamp is
// distinct and predictable, and a log kept for inspection.
class ChatRoomTest : public testing::Test {
 protected:
  ChatRoom& Room(ChatLimits limits = {}) {
    room_ = std::make_unique<ChatRoom>(
        limits, [this] { return Time::Utc(kStart + ticks_++); },
        [this](std::string_view line) { log_.emplace_back(line); });
    return *room_;
  }

  // Joins and returns the history; a refusal fails the test.
  Messages Join(uint64_t conn, const std::string& user) {
    Result<Messages> h = room_->Join(conn, user);
    EXPECT_THAT(h, Succeeds()) << user;
    return h.ok() ? *h : Messages();
  }
  void Send(uint64_t conn, const std::string& user, const std::string& text) {
    Status s = room_->Send(conn, Message{user, text, Time()});
    EXPECT_THAT(s, Succeeds()) << user;
  }
  Messages Poll(uint64_t conn, const std::string& user) {
    Result<Messages> m = room_->GetMessages(conn, user);
    EXPECT_THAT(m, Succeeds()) << user;
    return m.ok() ? *m : Messages();
  }
  // The (UserID, Content) pairs of messages, which is what the tests compare;
  // stamps are checked where they matter.
  static std::vector<std::pair<std::string, std::string>> Said(
      const Messages& ms) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Message& m : ms) out.emplace_back(m.UserID, m.Content);
    return out;
  }

  static constexpr int64_t kStart = 63'900'000'000;
  int64_t ticks_ = 0;
  std::vector<std::string> log_;
  std::unique_ptr<ChatRoom> room_;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST_F(ChatRoomTest, JoinReturnsHistoryAndTellsOthers) {
  Room();
  EXPECT_EQ(Join(1, "alice"), Messages());
  Messages bobs = Join(2, "bob");
  EXPECT_EQ(bobs,
            (Messages{{"SYSTEM", "alice joined the chat", Time::Utc(kStart)}}));
  EXPECT_EQ(Said(Poll(1, "alice")), (Lines{{"SYSTEM", "bob joined the chat"}}));
  EXPECT_EQ(Poll(2, "bob"), Messages());  // its own notice is not its news
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "connection 1: \"alice\" joined (1 users)",
                      "connection 2: \"bob\" joined (2 users)"}));
}

TEST_F(ChatRoomTest, MessagesReachEveryOtherUserOnceInOrderStamped) {
  Room();
  Join(1, "alice");
  Join(2, "bob");
  Join(3, "carol");
  Poll(1, "alice");
  Poll(2, "bob");
  Send(1, "alice", "one");
  Send(2, "bob", "two");
  Send(1, "alice", "three");

  EXPECT_EQ(Said(Poll(1, "alice")), (Lines{{"bob", "two"}}));
  EXPECT_EQ(Said(Poll(2, "bob")),
            (Lines{{"alice", "one"}, {"alice", "three"}}));
  Messages carols = Poll(3, "carol");
  EXPECT_EQ(Said(carols),
            (Lines{{"alice", "one"}, {"bob", "two"}, {"alice", "three"}}));
  // Three notices were stamped before; the sender's zero Time is replaced.
  EXPECT_EQ(carols[0].Timestamp, Time::Utc(kStart + 3));
  EXPECT_EQ(carols[2].Timestamp, Time::Utc(kStart + 5));
  EXPECT_EQ(Poll(3, "carol"), Messages());  // taken once
  EXPECT_EQ(room_->Stats().messages, 3u);
}

// Each case sets up a room, then makes one call that must be refused with
// its text; the room is unchanged by it.
TEST_F(ChatRoomTest, ChecksRefuseWithTheirTexts) {
  struct Case {
    std::string name;
    std::function<Status(ChatRoom&)> call;
    std::string_view want;
  };
  const std::string longID(257, 'u');
  const std::vector<Case> cases = {
      {"empty user ID", [](ChatRoom& r) { return r.Join(5, "").status(); },
       kEmptyUserID},
      {"reserved SYSTEM",
       [](ChatRoom& r) { return r.Join(5, "SYSTEM").status(); },
       kReservedUserID},
      {"user ID one byte too long",
       [&](ChatRoom& r) { return r.Join(5, longID).status(); }, kUserIDTooLong},
      {"user ID joined on another connection",
       [](ChatRoom& r) { return r.Join(5, "alice").status(); }, kUserIDTaken},
      {"third user on a connection allowing two",
       [](ChatRoom& r) { return r.Join(1, "al").status(); }, kTooManyUsers},
      {"send on a connection with no user",
       [](ChatRoom& r) {
         return r.Send(5, Message{"alice", "x", Time()});
       },
       kNotJoined},
      {"send as another connection's user",
       [](ChatRoom& r) {
         return r.Send(1, Message{"bob", "x", Time()});
       },
       kWrongSender},
      {"send as a user never joined",
       [](ChatRoom& r) {
         return r.Send(1, Message{"zed", "x", Time()});
       },
       kWrongSender},
      {"content one byte too long",
       [](ChatRoom& r) {
         return r.Send(1, Message{"alice", std::string(65537, 'x'), Time()});
       },
       kMessageTooLong},
      {"poll for another connection's user",
       [](ChatRoom& r) { return r.GetMessages(1, "bob").status(); },
       kNotJoined},
      {"poll before joining",
       [](ChatRoom& r) { return r.GetMessages(5, "eve").status(); },
       kNotJoined},
      {"leave another connection's user",
       [](ChatRoom& r) { return r.Leave(1, "bob"); }, kNotJoined},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatLimits limits;
    limits.maxUsersPerConnection = 2;
    Room(limits);
    Join(1, "alice");
    Join(1, "alice2");
    Join(2, "bob");
    log_.clear();
    EXPECT_EQ(c.call(*room_), Status::Error(std::string(c.want)));
    EXPECT_EQ(room_->Stats().users, 3u);
    EXPECT_EQ(room_->Stats().messages, 0u);
    EXPECT_TRUE(log_.empty());
    // Nobody heard of it: bob joined last, so his queue stays empty.
    EXPECT_EQ(Said(Poll(2, "bob")), Lines());
  }
}

TEST_F(ChatRoomTest, LimitsAreInclusive) {
  Room();
  Join(1, std::string(256, 'u'));
  Join(2, "bob");
  EXPECT_EQ(room_->Send(2, Message{"bob", std::string(65536, 'x'), Time()}),
            Status());
  EXPECT_EQ(room_->Send(2, Message{"bob", "", Time()}), Status());
}

TEST_F(ChatRoomTest, FullQueueDropsOldestAndSaysHowMany) {
  ChatLimits limits;
  limits.maxQueue = 3;
  Room(limits);
  Join(1, "alice");
  Join(2, "bob");
  Poll(1, "alice");
  for (int i = 1; i <= 5; ++i) Send(1, "alice", std::to_string(i));
  EXPECT_EQ(
      Said(Poll(2, "bob")),
      (Lines{{"SYSTEM",
              "2 older messages were dropped because they were not fetched "
              "in time"},
             {"alice", "3"},
             {"alice", "4"},
             {"alice", "5"}}));
  EXPECT_EQ(room_->Stats().dropped, 2u);
  Send(1, "alice", "6");
  EXPECT_EQ(Said(Poll(2, "bob")), (Lines{{"alice", "6"}}));
}

// The log keeps only the last max(history, maxQueue) entries, so what a user
// far behind missed is counted without them: its own messages among the
// skipped entries were never meant for it and are not in the count.
TEST_F(ChatRoomTest, FarBehindCountsOnlyWhatWasMeantForIt) {
  ChatLimits limits;
  limits.maxQueue = 3;
  limits.history = 0;
  Room(limits);
  Join(1, "alice");
  Join(2, "bob");
  Poll(1, "alice");
  Poll(2, "bob");
  Send(1, "alice", "1");
  Send(2, "bob", "b1");
  Send(1, "alice", "2");
  Send(1, "alice", "3");
  Send(2, "bob", "b2");
  Send(1, "alice", "4");
  Send(1, "alice", "5");
  EXPECT_EQ(
      Said(Poll(2, "bob")),
      (Lines{{"SYSTEM",
              "3 older messages were dropped because they were not fetched "
              "in time"},
             {"alice", "4"},
             {"alice", "5"}}));
  EXPECT_EQ(Said(Poll(1, "alice")), (Lines{{"SYSTEM",
                                            "1 older messages were dropped "
                                            "because they were not fetched "
                                            "in time"},
                                           {"bob", "b2"}}));
  EXPECT_EQ(room_->Stats().dropped, 4u);
  EXPECT_EQ(Poll(2, "bob"), Messages());
}

TEST_F(ChatRoomTest, APollReturnsAtMostItsByteBudget) {
  ChatLimits limits;
  limits.maxPollBytes = 20;  // UserID and Content bytes
  Room(limits);
  Join(1, "alice");
  Join(2, "bob");
  Send(1, "alice", "12345");               // 10 bytes
  Send(1, "alice", "1234567890");          // 15: over the budget with the first
  Send(1, "alice", std::string(30, 'x'));  // alone over the budget
  Send(1, "alice", "a");
  EXPECT_EQ(Said(Poll(2, "bob")), (Lines{{"alice", "12345"}}));
  EXPECT_EQ(Said(Poll(2, "bob")), (Lines{{"alice", "1234567890"}}));
  EXPECT_EQ(Said(Poll(2, "bob")), (Lines{{"alice", std::string(30, 'x')}}));
  EXPECT_EQ(Said(Poll(2, "bob")), (Lines{{"alice", "a"}}));
  EXPECT_EQ(Poll(2, "bob"), Messages());
}

TEST_F(ChatRoomTest, HistoryKeepsTheMostRecent) {
  ChatLimits limits;
  limits.history = 3;
  Room(limits);
  Join(1, "alice");
  for (int i = 1; i <= 4; ++i) Send(1, "alice", std::to_string(i));
  EXPECT_EQ(Said(Join(2, "bob")),
            (Lines{{"alice", "2"}, {"alice", "3"}, {"alice", "4"}}));

  limits.history = 0;
  Room(limits);
  Join(1, "alice");
  Send(1, "alice", "gone");
  EXPECT_EQ(Join(2, "bob"), Messages());
}

TEST_F(ChatRoomTest, LeavingAndDroppedConnectionsFreeTheIDWithANotice) {
  Room();
  Join(1, "alice");
  Join(2, "bob");
  Join(3, "carol");
  Join(3, "dave");
  Poll(1, "alice");
  log_.clear();
  EXPECT_EQ(room_->Leave(2, "bob"), Status());
  EXPECT_EQ(room_->GetMessages(2, "bob").status(),
            Status::Error(std::string(kNotJoined)));
  room_->Disconnect(3);
  EXPECT_EQ(Said(Poll(1, "alice")), (Lines{{"SYSTEM", "bob left the chat"},
                                           {"SYSTEM", "carol disconnected"},
                                           {"SYSTEM", "dave disconnected"}}));
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "connection 2: \"bob\" left the chat (3 users)",
                      "connection 3: \"carol\" disconnected (2 users)",
                      "connection 3: \"dave\" disconnected (1 users)"}));
  EXPECT_EQ(room_->Stats().users, 1u);
  // The IDs are free again, on any connection.
  Join(4, "bob");
  Join(4, "carol");
  room_->Disconnect(99);  // a connection that never joined: nothing happens
  EXPECT_EQ(room_->Stats().users, 3u);
}

TEST_F(ChatRoomTest, JoiningAgainOnTheSameConnectionIsQuiet) {
  Room();
  Join(1, "alice");
  Join(2, "bob");
  Send(2, "bob", "hi");
  EXPECT_EQ(Said(Join(1, "alice")), (Lines{{"SYSTEM", "alice joined the chat"},
                                           {"SYSTEM", "bob joined the chat"},
                                           {"bob", "hi"}}));
  EXPECT_EQ(Poll(1, "alice"), Messages());  // the history covered it
  EXPECT_EQ(Poll(2, "bob"), Messages());    // no second notice
  EXPECT_EQ(room_->Stats().users, 2u);
}

TEST_F(ChatRoomTest, LogLinesShowUserIDsSafely) {
  Room();
  Join(1, "eve \"line\"\\");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "connection 1: \"eve \\x22line\\x22\\x5c\" joined "
                      "(1 users)"}));
}

// User IDs that could forge a line, move a cursor, turn text around or pass
// for the service are refused; names in any script are not.
TEST(CheckUserID, AcceptsNamesAndRefusesTheRest) {
  struct Case {
    std::string_view name;
    std::string user;
    std::string_view want;  // empty: accepted
  };
  const Case cases[] = {
      {"plain", "alice", ""},
      {"letter outside ASCII", "Zo\xc3\xab", ""},
      {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", ""},
      {"space inside", "alice b", ""},
      {"quote and backslash", "a\"b\\", ""},
      {"SYSTEM with one letter more", "SYSTEMS", ""},
      {"line feed", "eve\n2026/01/01 00:00:00 bob: hi", kUserIDNotAName},
      {"carriage return", "eve\r", kUserIDNotAName},
      {"NUL", std::string("a\0b", 3), kUserIDNotAName},
      {"ESC", "eve\x1b[2J", kUserIDNotAName},
      {"DEL", "eve\x7f", kUserIDNotAName},
      {"C1 CSI as two bytes", "eve\xc2\x9b", kUserIDNotAName},
      {"lone byte 0x9B", "eve\x9b", kUserIDNotAName},
      {"right-to-left override U+202E", "eve\xe2\x80\xae", kUserIDNotAName},
      {"left-to-right embedding U+202A",
       "\xe2\x80\xaa"
       "eve",
       kUserIDNotAName},
      {"first isolate U+2068", "e\xe2\x81\xa8ve", kUserIDNotAName},
      {"pop isolate U+2069", "eve\xe2\x81\xa9", kUserIDNotAName},
      {"invalid UTF-8", "eve\xc3", kUserIDNotAName},
      {"over-long slash", "\xc0\xaf", kUserIDNotAName},
      {"surrogate", "\xed\xa0\x80", kUserIDNotAName},
      {"leading space", " alice", kUserIDNotAName},
      {"trailing space", "alice ", kUserIDNotAName},
      {"trailing tab", "alice\t", kUserIDNotAName},
      {"leading no-break space",
       "\xc2\xa0"
       "alice",
       kUserIDNotAName},
      {"trailing ideographic space", "alice\xe3\x80\x80", kUserIDNotAName},
      {"one space", " ", kUserIDNotAName},
      {"SYSTEM", "SYSTEM", kReservedUserID},
      {"system", "system", kReservedUserID},
      {"SyStEm", "SyStEm", kReservedUserID},
      {"empty", "", kEmptyUserID},
      {"one byte too long", std::string(257, 'a'), kUserIDTooLong},
      {"longest", std::string(256, 'a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = CheckUserID(c.user, 256);
    if (c.want.empty()) {
      EXPECT_THAT(s, Succeeds());
    } else {
      EXPECT_EQ(s, Status::Error(std::string(c.want)));
    }
  }
}

// 100 sends at once from one user at 10 a second: the burst of 20 and what
// refills meanwhile are kept, the rest refused with the rate and not logged;
// another user's rate is its own.
TEST_F(ChatRoomTest, AFloodOfSendsIsSlowedDown) {
  ChatLimits limits;
  limits.sendRate = 10;
  limits.maxQueue = 1000;
  Room(limits);
  Join(1, "alice");
  Join(2, "bob");
  int kept = 0;
  for (int i = 0; i < 100; ++i) {
    Status s = room_->Send(1, Message{"alice", "m", Time()});
    if (s.ok()) {
      ++kept;
    } else {
      EXPECT_EQ(s, Status::Error("slow down: at most 10 messages a second"));
    }
  }
  EXPECT_GE(kept, 20);
  EXPECT_LE(kept, 30);
  EXPECT_EQ(room_->Stats().messages, static_cast<uint64_t>(kept));
  EXPECT_EQ(Poll(2, "bob").size(), static_cast<size_t>(kept));
  EXPECT_THAT(room_->Send(2, Message{"bob", "mine", Time()}), Succeeds());
}

TEST_F(ChatRoomTest, JoinHistoryIsBoundedInBytesAsPollsAre) {
  ChatLimits limits;
  limits.maxPollBytes = 1000;
  Room(limits);
  Join(1, "alice");
  for (int i = 0; i < 5; ++i)
    Send(1, "alice", std::string(295, static_cast<char>('a' + i)));
  // Each message is 300 bytes with its sender: the newest three fit.
  EXPECT_EQ(Said(Join(2, "bob")), (Lines{{"alice", std::string(295, 'c')},
                                         {"alice", std::string(295, 'd')},
                                         {"alice", std::string(295, 'e')}}));
  // One message larger than the budget still comes alone.
  Send(1, "alice", std::string(2000, 'z'));
  EXPECT_EQ(Join(3, "carol").size(), 1u);
}

TEST_F(ChatRoomTest, JoinRefusesANameThatIsNotOne) {
  Room();
  Join(1, "alice");
  EXPECT_EQ(room_->Join(2, "bob\n[12:00:00] alice: hi").status(),
            Status::Error(std::string(kUserIDNotAName)));
  EXPECT_EQ(room_->Join(2, "system").status(),
            Status::Error(std::string(kReservedUserID)));
  EXPECT_EQ(room_->Stats().users, 1u);
  EXPECT_EQ(Poll(1, "alice"), Messages());
}

// Users on several threads at once: everyone gets every other user's
// messages, once and in each sender's order.
// "u" + std::to_string(n), spelled so that g++ 12 at -O3 sees no overlapping
// copy in it (its -Wrestrict misfires on the concatenation).
std::string UserName(int n) {
  return std::string("u").append(std::to_string(n));
}

TEST_F(ChatRoomTest, ConcurrentUsersSeeEachOthersMessages) {
  ChatLimits limits;
  limits.maxQueue = 100000;
  Room(limits);
  constexpr int kUsers = 4;
  constexpr int kEach = 200;
  for (int u = 0; u < kUsers; ++u) Join(u, UserName(u));
  for (int u = 0; u < kUsers; ++u) Poll(u, UserName(u));
  std::vector<std::vector<std::string>> got(kUsers);
  std::vector<std::thread> threads;
  for (int u = 0; u < kUsers; ++u) {
    threads.emplace_back([this, u, &got] {
      const std::string me = UserName(u);
      for (int i = 0; i < kEach; ++i) {
        (void)room_->Send(u, Message{me, std::to_string(i), Time()});
        Result<Messages> m = room_->GetMessages(u, me);
        if (!m.ok()) continue;
        for (const Message& x : *m)
          got[u].push_back(x.UserID + ":" + x.Content);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int u = 0; u < kUsers; ++u) {
    Result<Messages> m = room_->GetMessages(u, UserName(u));
    ASSERT_TRUE(m.ok());
    for (const Message& x : *m) got[u].push_back(x.UserID + ":" + x.Content);
  }
  for (int u = 0; u < kUsers; ++u) {
    SCOPED_TRACE(u);
    std::vector<int> next(kUsers, 0);
    for (const std::string& line : got[u]) {
      const int from = line[1] - '0';
      ASSERT_NE(from, u) << "own message came back";
      EXPECT_EQ(line, UserName(from).append(":").append(
                          std::to_string(next[from]++)));
    }
    for (int v = 0; v < kUsers; ++v) {
      if (v != u) {
        EXPECT_EQ(next[v], kEach);
      }
    }
  }
}

// A shared room publishes what it would log, and logs only what comes back
// from the shared log; the sender is left out of its own entries only when
// they come back naming it.
TEST_F(ChatRoomTest, SharedRoomLogsWhatComesBack) {
  ChatRoom& room = Room();
  std::vector<std::pair<std::string, std::string>> published;
  std::vector<std::string> removed;
  room.Share(
      [&](const Message& m, std::string_view except) {
        published.emplace_back(m.Content, std::string(except));
      },
      [&](std::string_view user) { removed.emplace_back(user); });
  Join(1, "alice");
  Join(2, "bob");
  Send(1, "alice", "hi");
  EXPECT_EQ(published, (Lines{{"alice joined the chat", "alice"},
                              {"bob joined the chat", "bob"},
                              {"hi", "alice"}}));
  EXPECT_EQ(Poll(2, "bob"), Messages());

  room.Append(Message{"alice", "hi", Time::Utc(kStart)}, "alice");
  room.Append(Message{"carol", "from elsewhere", Time::Utc(kStart)}, "");
  EXPECT_EQ(Said(Poll(1, "alice")), (Lines{{"carol", "from elsewhere"}}));
  EXPECT_EQ(Said(Poll(2, "bob")),
            (Lines{{"alice", "hi"}, {"carol", "from elsewhere"}}));

  // MayJoin checks as Join does, without joining.
  EXPECT_EQ(room.MayJoin(3, "alice").status().text(), kUserIDTaken);
  EXPECT_EQ(room.MayJoin(1, "alice").value(), true);
  EXPECT_EQ(room.MayJoin(3, "dave").value(), false);
  EXPECT_EQ(room.GetMessages(3, "dave").status().text(), kNotJoined);

  ASSERT_TRUE(room.Leave(2, "bob").ok());
  EXPECT_EQ(removed, std::vector<std::string>{"bob"});
  room.DropAll();
  EXPECT_EQ(room.Stats().users, 0u);
  EXPECT_EQ(room.GetMessages(1, "alice").status().text(), kNotJoined);
  EXPECT_EQ(room.MayJoin(3, "alice").value(), false);
}

}  // namespace
}  // namespace chatrpc::server
