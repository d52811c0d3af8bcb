// Black-box tests: the built `client` program against a scripted chat
// service, driven through its standard input and read back byte for byte.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "client/chat_client.h"
#include "client/internal/console.h"
#include "tests/testutil/child_process.h"
#include "tests/testutil/scripted_peer.h"

namespace chatrpc::client {
namespace {

using chat::Message;
using codec::Time;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::MatchesRegex;
using testutil::Answer;
using testutil::ChildProcess;
using testutil::ReceivedCall;
using testutil::ScriptedPeer;

// The path is a macro fixed when the tests are compiled.
constexpr const char* kClient = CHAT_CLIENT_PATH;

// What the program prints from connecting up to its first prompt.
std::string Banner(std::string_view userID, std::string_view history = "") {
  // Ends with the first prompt, so a test appends only what follows it. A history that is given
  // must bring its own line feeds, since the end marker is added directly behind it.
  return "Connected as [" + std::string(userID) + "]\n--- Chat History ---\n" +
         std::string(history) +
         "--- End History ---\n"
         "Type messages and press Enter. Type 'quit' to exit.\n> ";
}

// What a finished run leaves behind. No test expects a status of -1, so a client that hung fails
// the status check.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the client with args, feeds it input, ends its input and waits.
Outcome RunClient(const std::vector<std::string>& args, std::string_view input,
                  const std::vector<std::string>& env = {}) {
  ChildProcess child(kClient, args, env);
  (void)child.Write(input);  // false when the client ended before reading all
  // A client that was not told to quit reads until its input ends, so this has to come before
  // Wait, which would otherwise wait for a program that is itself waiting.
  child.CloseStdin();
  const int status = child.Wait().value_or(-1);  // -1: it hung
  return {status, child.out(), child.err()};
}

// Keeps the order in which the peer received the messages, so comparing the whole vector also
// catches missing, extra and swapped ones.
std::vector<std::string> SentTexts(const ScriptedPeer& peer) {
  std::vector<std::string> out;
  for (const ReceivedCall& c : peer.calls(kSendMessage))
    out.push_back(c.message.Content);
  return out;
}

// The date-and-time prefix of a fatal log line, then the label.
std::string FatalLinePattern(std::string_view labelAndText) {
  // The argument becomes part of the regular expression as it stands, so pattern characters in it
  // keep their meaning. The refused connection test uses this to accept any reason, with .+ after
  // the address.
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
         std::string(labelAndText) + "\n";
}

TEST(ClientProgram, NoArgumentsPrintsUsageAndFails) {
  Outcome o = RunClient({}, "");
  EXPECT_EQ(o.status, 1);
  // The usage goes to standard output although the run counts as a failure; standard error stays
  // empty.
  EXPECT_EQ(o.out, "Usage: client <userID> [serverAddr]\n");
  EXPECT_EQ(o.err, "");
}

// One run as alice: input is everything typed, and the rest is what the peer and the output must
// show. The defaults describe a run that sends nothing, does not leave, prints nothing after the
// first prompt and ends with status 0, so a case names only what differs.
struct InputCase {
  std::string name;
  std::string input;
  std::vector<std::string> wantSent{};
  bool wantLeave = false;
  std::string wantOutAfterBanner{};
  int wantStatus = 0;
  std::string wantErr{};  // after the date and time; empty: nothing on stderr
};

TEST(ClientProgram, TypedLines) {
  // The longest line accepted, not counting its line feed. One more y makes 65536 bytes, the
  // shortest line refused.
  const std::string longest(65535, 'x');
  // A handled line is followed by a new prompt even if it was blank, so three blank lines give
  // three prompts. Typing quit prints Goodbye! instead and calls Leave. The end of input stops the
  // client with status 0 but without a Leave, which is why wantLeave is set only where quit is
  // typed.
  const InputCase cases[] = {
      {.name = "a message, then the end of input",
       .input = "hello\n",
       .wantSent = {"hello"},
       .wantOutAfterBanner = "> "},
      {.name = "quit surrounded by white space",
       .input = " \tquit \t\n",
       .wantLeave = true,
       .wantOutAfterBanner = "Goodbye!\n"},
      {.name = "quit in capitals is a message",
       .input = "QUIT\nQuit\n",
       .wantSent = {"QUIT", "Quit"},
       .wantOutAfterBanner = "> > "},
      {.name = "empty and blank lines send nothing",
       .input = "\n   \n\t\r\n",
       .wantOutAfterBanner = "> > > "},
      {.name = "cr lf sends the text without the cr",
       .input = "hi\r\n",
       .wantSent = {"hi"},
       .wantOutAfterBanner = "> "},
      {.name = "a cr inside a line is sent",
       .input = "a\rb\n",
       .wantSent = {"a\rb"},
       .wantOutAfterBanner = "> "},
      {.name = "the text is trimmed, inner space kept",
       .input = "  two  words \n",
       .wantSent = {"two  words"},
       .wantOutAfterBanner = "> "},
      {.name = "unicode white space is trimmed",
       .input = "\xe3\x80\x80hi\xc2\xa0\n",
       .wantSent = {"hi"},
       .wantOutAfterBanner = "> "},
      {.name = "the last line without a line feed is sent",
       .input = "one\ntwo",
       .wantSent = {"one", "two"},
       .wantOutAfterBanner = "> > "},
      {.name = "quit without a line feed",
       .input = "quit",
       .wantLeave = true,
       .wantOutAfterBanner = "Goodbye!\n"},
      {.name = "end of input right after the first prompt", .input = ""},
      {.name = "nothing is read after quit",
       .input = "quit\nlater\n",
       .wantLeave = true,
       .wantOutAfterBanner = "Goodbye!\n"},
      {.name = "a line of 65535 bytes is sent",
       .input = longest + "\n",
       .wantSent = {longest},
       .wantOutAfterBanner = "> "},
      // An over-long line is an error the user must see, not a quiet exit.
      {.name = "a line of 65536 bytes ends with an input error",
       .input = "first\n" + longest + "y\nnext\n",
       .wantSent = {"first"},
       .wantOutAfterBanner = "> ",
       .wantStatus = 1,
       .wantErr = "Input error:line too long"},
  };

  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each case, so the calls counted below belong to this run alone.
    ScriptedPeer peer;
    Outcome o = RunClient({"alice", peer.addr()}, c.input);
    EXPECT_EQ(o.status, c.wantStatus);
    EXPECT_EQ(o.out, Banner("alice") + c.wantOutAfterBanner);
    if (c.wantErr.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_THAT(o.err, MatchesRegex(FatalLinePattern(c.wantErr)));
    }
    EXPECT_EQ(SentTexts(peer), c.wantSent);
    for (const ReceivedCall& s : peer.calls(kSendMessage)) {
      EXPECT_EQ(s.message.UserID, "alice");
      EXPECT_EQ(s.message.Timestamp, Time{});
    }
    // Exactly one Leave after quit, and none when the input merely ended or failed.
    EXPECT_EQ(peer.calls(kLeave).size(), c.wantLeave ? 1u : 0u);
  }
}

TEST(ClientProgram, WholeSessionInOrder) {
  // Five seconds past the hour, so the [12:00:05] in the output shows that the seconds are carried
  // through.
  const Time noon = Time::Utc(testutil::UtcSeconds(2025, 1, 15, 12, 0, 5));
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kJoin) {
      // Only the exact name SYSTEM drops the name and colon from the line; system in small letters
      // prints like any user. Its zero time shows as 00:00:00.
      a.messages = {{"SYSTEM", "alice joined", noon},
                    {"bob", "hi alice", noon},
                    {"system", "not a notice", Time{}}};
    }
    return a;
  });
  Outcome o = RunClient({"alice", peer.addr()}, "hello there\nquit\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, Banner("alice",
                          "[12:00:05] alice joined\n"
                          "[12:00:05] bob: hi alice\n"
                          "[00:00:00] system: not a notice\n") +
                       "> Goodbye!\n");
  std::vector<std::string> order;
  for (const ReceivedCall& c : peer.calls()) {
    // Polls run beside the typed lines and their number depends on timing, so they are left out of
    // the expected order.
    if (c.header.ServiceMethod == kGetMessages) continue;
    // A call fills either userID or the message, so joining the three gives alice for Join and
    // Leave, and alicehello there for the send.
    order.push_back(c.header.ServiceMethod + "(" + c.userID + c.message.UserID +
                    c.message.Content + ")");
  }
  EXPECT_THAT(order, ElementsAre("ChatServer.Join(alice)",
                                 "ChatServer.SendMessage(alicehello there)",
                                 "ChatServer.Leave(alice)"));
  EXPECT_EQ(peer.calls()[0].header.Seq, 0u);
}

TEST(ClientProgram, EmptyUserIDAndExtraArgumentsAreUsedAsGiven) {
  ScriptedPeer peer;
  // An empty first argument still counts as a user ID, unlike no argument at all, which prints the
  // usage. Arguments after the address have no effect.
  Outcome o = RunClient({"", peer.addr(), "ignored", "too"}, "hi\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, Banner("") + "> ");
  // An ASSERT, because the next line reads element 0.
  ASSERT_THAT(peer.calls(kJoin), testing::SizeIs(1));
  EXPECT_EQ(peer.calls(kJoin)[0].userID, "");
  ASSERT_THAT(peer.calls(kSendMessage), testing::SizeIs(1));
  EXPECT_EQ(peer.calls(kSendMessage)[0].message, (Message{"", "hi", Time{}}));
}

// --help, -h and --version answer without connecting: the peer they are
// pointed at sees no call.
TEST(ClientProgram, HelpAndVersionAnswerWithoutConnecting) {
  for (const char* first : {"--help", "-h"}) {
    SCOPED_TRACE(first);
    ScriptedPeer peer;
    Outcome o = RunClient({first, peer.addr()}, "hi\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_THAT(o.out, testing::StartsWith("Usage: client <userID> "
                                           "[serverAddr]\n"));
    for (const char* entry : {"serverAddr", "-h, --help", "--version",
                              "CHAT_PLAIN", "Exit status:"}) {
      EXPECT_THAT(o.out, testing::HasSubstr(entry));
    }
    EXPECT_EQ(o.err, "");
    EXPECT_THAT(peer.calls(), IsEmpty());
  }
  ScriptedPeer peer;
  Outcome o = RunClient({"--version", peer.addr()}, "");
  EXPECT_EQ(o.status, 0);
  // The part in parentheses is optional: both client 1.2.3 and client 1.2.3 (commit 0ab1) match.
  EXPECT_THAT(o.out, MatchesRegex("client [0-9]+\\.[0-9]+\\.[0-9]+"
                                  "( \\(commit [0-9a-f]+\\))?\n"));
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(peer.calls(), IsEmpty());
}

// Only those exact first arguments are options; anything else that starts
// with '-' joins as that user, as any user ID does.
TEST(ClientProgram, OtherDashedFirstArgumentsAreUserIDs) {
  // Near misses of the real options: --versions would be caught by a comparison of prefixes, and
  // --Help by one that ignores case.
  for (const char* userID :
       {"-", "--", "-v", "-H", "--Help", "--help=1", "---help", "--versions"}) {
    SCOPED_TRACE(userID);
    ScriptedPeer peer;
    Outcome o = RunClient({userID, peer.addr()}, "quit\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, Banner(userID) + "Goodbye!\n");
    ASSERT_THAT(peer.calls(kJoin), testing::SizeIs(1));
    EXPECT_EQ(peer.calls(kJoin)[0].userID, userID);
  }
}

TEST(ClientProgram, TimestampShownAtTheOffsetItCarries) {
  // 09:30:00 UTC sent as 11:30:00 at UTC+02:00; whatever the client's own
  // zone, including one that has that very offset.
  const Time sent =
      Time::Fixed(testutil::UtcSeconds(2025, 1, 15, 9, 30, 0), 0, 7200);
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kJoin) a.messages = {{"bob", "hi", sent}};
    return a;
  });
  // The sign in a TZ text counts hours west of Greenwich, so <+02>-2 is UTC+02:00 and <-05>5 is
  // UTC-05:00.
  for (const char* tz :
       {"TZ=UTC0", "TZ=<-05>5", "TZ=<+02>-2", "TZ=<+0530>-5:30"}) {
    SCOPED_TRACE(tz);
    Outcome o = RunClient({"alice", peer.addr()}, "", {tz});
    EXPECT_EQ(o.status, 0);
    // 09:30:00 plus 7200 seconds is 11:30:00. A client that converted to its own zone would print
    // 04:30:00 under <-05>5.
    EXPECT_EQ(o.out, Banner("alice", "[11:30:00] bob: hi\n"));
  }
}

TEST(ClientProgram, RefusedConnectionIsOneFatalLineInLocalTime) {
  std::string addr;
  { addr = ScriptedPeer().addr(); }  // a port that nothing listens on now
  // The client takes its time somewhere between the two readings, so a stamp for any second from
  // before to after is accepted. Comparing with a single reading would fail whenever a second
  // ticks over during the run.
  const std::time_t before = std::time(nullptr);
  Outcome o = RunClient({"alice", addr}, "", {"TZ=<+05>-5"});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, MatchesRegex(FatalLinePattern(
                         "Connection error:dial tcp " + addr + ": .+")));
  // The date and time are the local ones of the zone the client runs in.
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) {
    // gmtime_r applies no zone, so adding the five hours first yields the client's local time
    // without changing TZ in the test process.
    const std::time_t shifted = t + 5 * 3600;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    allowed.emplace_back(stamp);
  }
  // The stamp has 10 characters of date, a space, 8 of time and a space, 20 in all.
  EXPECT_THAT(allowed, testing::Contains(o.err.substr(0, 20)));
}

TEST(ClientProgram, UnresolvableAddressIsAConnectionError) {
  Outcome o = RunClient({"alice", "no-port-here"}, "");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The address is rejected before any connection is tried, so no address stands between dial tcp
  // and the colon, unlike in the refused case.
  EXPECT_THAT(o.err, MatchesRegex(FatalLinePattern(
                         "Connection error:dial tcp: address "
                         "no-port-here: missing port in address")));
}

TEST(ClientProgram, JoinFailureIsFatalWithoutLeaving) {
  struct Case {
    std::string name;
    Answer answer;
    std::string wantErr;
  };
  // An error is a reply that carries a text; a hang-up ends the connection with no reply, which
  // the client words itself as unexpected EOF.
  const Case cases[] = {
      {"the service refuses", Answer{.error = "room is closed"},
       "Join error:room is closed"},
      {"the service hangs up", Answer{.hangUp = true},
       "Join error:unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const ReceivedCall&) { return c.answer; });
    Outcome o = RunClient({"alice", peer.addr()}, "hello\nquit\n");
    EXPECT_EQ(o.status, 1);
    // Not even the Connected line appears: the banner is held back until Join has succeeded.
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, MatchesRegex(FatalLinePattern(c.wantErr)));
    // The single call is the Join. The typed line and the quit are not acted on, and no poll has
    // started.
    EXPECT_THAT(peer.calls(), testing::SizeIs(1));
  }
}

TEST(ClientProgram, SendErrorIsPrintedAndTheLoopGoesOn) {
  int sends = 0;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    // The count goes up only for sends, because && stops at the first false part, so a Join or a
    // poll cannot use up the one failure.
    if (c.header.ServiceMethod == kSendMessage && sends++ == 0)
      a.error = "too fast";
    return a;
  });
  Outcome o = RunClient({"alice", peer.addr()}, "one\ntwo\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The error lands right behind the prompt that took one; the two prompts after it take two and
  // the end of input.
  EXPECT_EQ(o.out, Banner("alice") + "Send error: too fast\n> > ");
  EXPECT_THAT(SentTexts(peer), ElementsAre("one", "two"));
}

TEST(ClientProgram, LostConnectionThenQuit) {
  ScriptedPeer peer([](const ReceivedCall& c) {
    return Answer{.hangUp = c.header.ServiceMethod == kSendMessage};
  });
  // The first send loses the connection while its call is waiting, and the second fails because
  // the client is already shut down. Leave cannot reach the peer either, yet quit still says
  // Goodbye! and ends with status 0.
  Outcome o = RunClient({"alice", peer.addr()}, "one\ntwo\nquit\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, Banner("alice") +
                       "Send error: unexpected EOF\n> "
                       "Send error: connection is shut down\n> Goodbye!\n");
}

TEST(ClientProgram, PollReturningTwoMessagesPrintsTwoLiveLines) {
  const Time t = Time::Utc(testutil::UtcSeconds(2025, 1, 15, 8, 1, 2));
  int polls = 0;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kGetMessages && polls++ == 0) {
      a.messages = {{"bob", "first", t}, {"SYSTEM", "carol joined", t}};
    }
    return a;
  });
  // Driven by hand because RunClient ends the input at once, and the client could exit before a
  // poll has brought the messages.
  ChildProcess child(kClient, {"alice", peer.addr()});
  const std::string live =
      "\n[08:01:02] bob: first\n> \n[08:01:02] carol joined\n> ";
  EXPECT_TRUE(child.WaitForOutput(live));
  ASSERT_TRUE(
      peer.WaitForCalls(kGetMessages, 2));  // the second returned nothing
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  // The live lines appear once: later polls are empty and print nothing, and neither does the end
  // of input.
  EXPECT_EQ(child.out(), Banner("alice") + live);
  EXPECT_EQ(child.err(), "");
}

// Anyone in the chat can put bytes in a message; none of them may drive
// the other users' terminals.
TEST(ClientProgram, ServiceTextsCannotControlTheTerminal) {
  const Time t = Time::Utc(testutil::UtcSeconds(2025, 1, 15, 8, 1, 2));
  int polls = 0;
  // Peer text reaches the screen in three ways: the history from Join, a live line from a poll and
  // the error of a send. Each gets control bytes here, in the history both in the name and in the
  // content.
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kJoin) {
      a.messages = {{"ev\x1b[1Ail", "\x1b[2Jcleared\r", t}};
    } else if (c.header.ServiceMethod == kGetMessages && polls++ == 0) {
      // The bytes c2 9b encode U+009B, a single character that terminals can take for ESC and [
      // together. The literal is split behind it because a hex escape takes in all hex digits that
      // follow, and would swallow the 31.
      a.messages = {{"SYSTEM",
                     "\x1b]0;title\x07\xc2\x9b"
                     "31mred\x7f",
                     t}};
    } else if (c.header.ServiceMethod == kSendMessage) {
      a.error = "bad\x1b[?1049h";
    }
    return a;
  });
  ChildProcess child(kClient, {"alice", peer.addr()});
  // A control byte is shown as ^ and the character whose code differs by 0x40: 1b becomes ^[, 07
  // becomes ^G and 7f becomes ^?. U+009B is replaced by U+FFFD, the bytes ef bf bd.
  const std::string live =
      "\n[08:01:02] ^[]0;title^G\xef\xbf\xbd"
      "31mred^?\n> ";
  // The live line has to be out before x is typed; otherwise the send error could be printed first
  // and the expected order would not hold.
  EXPECT_TRUE(child.WaitForOutput(live));
  child.Write("x\n");
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(),
            Banner("alice", "[08:01:02] ev^[[1Ail: ^[[2Jcleared^M\n") + live +
                "Send error: bad^[[?1049h\n> ");
}

TEST(ClientProgram, UnreadableInputEndsWithAnInputError) {
  ScriptedPeer peer;
  // A directory can be opened for reading, but read fails on it, so the client meets a real read
  // error instead of an end of input.
  base::UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  ChildProcess child(kClient, {"alice", peer.addr()}, {}, directory.get());
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.out(), Banner("alice"));
  EXPECT_THAT(child.err(),
              MatchesRegex(FatalLinePattern(
                  "Input error:read standard input: Is a directory")));
  // An input error ends the program without telling the service, just as the end of input does.
  EXPECT_THAT(peer.calls(kLeave), IsEmpty());
}

}  // namespace
}  // namespace chatrpc::client
