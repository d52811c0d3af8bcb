// Black-box tests of the interactive console: the built client in a real
// terminal (tmux), typed into and read back from the screen, against a
// scripted service or the real chat-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/notification.h"
#include "client/chat_client.h"
#include "tests/client/testutil/terminal.h"
#include "tests/testutil/chat_server_process.h"
#include "tests/testutil/child_process.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/scripted_peer.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::client {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testutil::Answer;
using testutil::Eventually;
using testutil::ReadFile;
using testutil::ReceivedCall;
using testutil::ScriptedPeer;
using testutil::TempDir;
using testutil::Tmux;

constexpr const char* kClient = CHAT_CLIENT_PATH;

// One client in a tmux session of its own. The pane's shell saves the
// terminal settings before and after the client and prints its status.
class Pane {
 public:
  Pane(const Tmux& tmux, const TempDir& dir, std::string name,
       const std::string& userID, const std::string& addr)
      : tmux_(tmux), dir_(dir.path()), name_(std::move(name)) {
    const std::string script = "stty -g > " + File("before") +
                               "; sh -c 'echo $$ > " + File("pid") + "; exec " +
                               kClient + " " + userID + " " + addr +
                               "'; echo status=$?; stty -g > " + File("after");
    ok_ = tmux_
              .Run({"new-session", "-d", "-s", name_, "-x", "80", "-y", "24",
                    script})
              .has_value();
    (void)tmux_.Run({"set-option", "-t", name_, "remain-on-exit", "on"});
  }
  bool ok() const { return ok_; }
  std::string File(std::string_view what) const {
    return dir_ + "/" + name_ + "." + std::string(what);
  }
  std::string Screen() const { return tmux_.Screen(name_); }
  bool Shows(std::string_view text) const {
    return Eventually([&] { return Screen().find(text) != std::string::npos; });
  }
  // Literal text, as typed.
  bool Type(const std::string& text) const {
    return tmux_.Run({"send-keys", "-t", name_, "-l", text}).has_value();
  }
  // Keys by tmux's names ("Enter", "Left", "C-a", ...).
  bool Keys(std::vector<std::string> keys) const {
    keys.insert(keys.begin(), {"send-keys", "-t", name_});
    return tmux_.Run(keys).has_value();
  }
  bool Paste(const std::string& text) const {
    const std::string file = File("paste");
    std::ofstream(file) << text;
    return tmux_.Run({"load-buffer", file}).has_value() &&
           tmux_.Run({"paste-buffer", "-t", name_}).has_value();
  }
  bool Resize(int columns) const {
    return tmux_
        .Run({"resize-window", "-t", name_, "-x", std::to_string(columns)})
        .has_value();
  }
  // The row the cursor is on, and its column.
  std::string CursorRow() const {
    std::istringstream rows(Screen());
    std::string row;
    for (int y = Cursor().second; y >= 0; --y) std::getline(rows, row);
    return row;
  }
  std::pair<int, int> Cursor() const {
    std::istringstream in(tmux_
                              .Run({"display-message", "-p", "-t", name_,
                                    "#{cursor_x} #{cursor_y}"})
                              .value_or("-1 -1"));
    int x = -1, y = -1;
    in >> x >> y;
    return {x, y};
  }
  int CursorColumn() const { return Cursor().first; }
  // Waits until the client has ended; its status, -1 on timeout.
  int Status() const {
    if (!Shows("status=")) return -1;
    const std::string screen = Screen();
    return std::atoi(screen.c_str() + screen.find("status=") + 7);
  }
  // The client's process id, 0 if it is not known yet.
  pid_t Pid() const {
    pid_t pid = 0;
    (void)Eventually([&] {
      return std::istringstream(ReadFile(File("pid"))) >> pid && pid > 0;
    });
    return pid;
  }
  bool SettingsRestored() const {
    return Eventually([&] { return !ReadFile(File("after")).empty(); }) &&
           ReadFile(File("after")) == ReadFile(File("before"));
  }

 private:
  const Tmux& tmux_;
  std::string dir_, name_;
  bool ok_ = false;
};

std::vector<std::string> SentTexts(const ScriptedPeer& peer) {
  std::vector<std::string> out;
  for (const ReceivedCall& c : peer.calls(kSendMessage)) {
    out.push_back(c.message.Content);
  }
  return out;
}

class InteractiveTest : public testing::Test {
 protected:
  void SetUp() override {
    tmuxPath_ = testutil::FindTmux();
    if (tmuxPath_.empty()) {
      GTEST_SKIP() << "tmux is not installed; these tests type into a "
                      "real terminal";
    }
    tmux_.emplace(tmuxPath_, dir_.path() + "/tmux.sock");
  }
  std::string tmuxPath_;
  TempDir dir_;
  std::optional<Tmux> tmux_;
};

TEST_F(InteractiveTest, TypedLineStaysWholeAndEdits) {
  const codec::Time t =
      codec::Time::Utc(testutil::UtcSeconds(2025, 1, 15, 8, 1, 2));
  std::atomic<bool> typedHalf = false;
  std::atomic<int> polls = 0;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    Answer a;
    if (c.header.ServiceMethod == kGetMessages && typedHalf && polls++ == 0) {
      a.messages = {{"bob", "are you there?", t}};
    }
    return a;
  });
  Pane alice(*tmux_, dir_, "alice", "alice", peer.addr());
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(alice.Shows("exit.\n>")) << alice.Screen();

  // Half a line typed, then a live line: it goes above, the half line stays.
  ASSERT_TRUE(alice.Type("hel"));
  ASSERT_TRUE(alice.Shows("> hel"));
  typedHalf = true;
  ASSERT_TRUE(alice.Shows("[08:01:02] bob: are you there?\n> hel"))
      << alice.Screen();
  EXPECT_EQ(alice.CursorRow(), "> hel");
  EXPECT_EQ(alice.CursorColumn(), 5);
  ASSERT_TRUE(alice.Type("lo"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 1));
  EXPECT_THAT(alice.Screen(),
              HasSubstr("[08:01:02] bob: are you there?\n> hello\n>\n"));

  // Editing over ASCII, "é" and "日本" (two columns each).
  ASSERT_TRUE(alice.Type("aé日本b"));
  ASSERT_TRUE(alice.Keys({"Left", "BSpace", "C-a", "Delete", "Right"}));
  ASSERT_TRUE(alice.Type("X"));
  ASSERT_TRUE(alice.Shows("> éX日b"));
  EXPECT_EQ(alice.CursorColumn(), 4);
  ASSERT_TRUE(alice.Keys({"End"}));
  ASSERT_TRUE(Eventually([&] { return alice.CursorColumn() == 7; }));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(alice.Type("one two three"));
  ASSERT_TRUE(
      alice.Keys({"C-w", "Home", "Right", "Right", "Right", "C-k", "C-e"}));
  ASSERT_TRUE(alice.Type(" four"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(alice.Type("junk"));
  ASSERT_TRUE(alice.Keys({"C-u"}));
  ASSERT_TRUE(alice.Type("x"));
  ASSERT_TRUE(alice.Keys({"Enter", "Up", "Up", "Enter"}));
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 5));
  EXPECT_THAT(SentTexts(peer),
              ElementsAre("hello", "éX日b", "one four", "x", "one four"));

  // A paste of three lines sends each once, in order.
  ASSERT_TRUE(alice.Paste("p1\np2\np3\n"));
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 8));
  EXPECT_THAT(SentTexts(peer), ElementsAre("hello", "éX日b", "one four", "x",
                                           "one four", "p1", "p2", "p3"));
  ASSERT_TRUE(alice.Shows("> p1\n> p2\n> p3\n>\n"));

  // A line wider than the terminal scrolls; a resize draws it again.
  const std::string wide = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  ASSERT_TRUE(alice.Resize(30));
  ASSERT_TRUE(alice.Type(wide));
  ASSERT_TRUE(Eventually([&] {
    return alice.CursorRow() == "> " + wide.substr(14);
  })) << alice.Screen();
  EXPECT_EQ(alice.CursorColumn(), 28);
  ASSERT_TRUE(alice.Keys({"Home"}));
  ASSERT_TRUE(Eventually([&] {
    return alice.CursorRow() == "> " + wide.substr(0, 27);
  })) << alice.Screen();
  EXPECT_EQ(alice.CursorColumn(), 2);
  ASSERT_TRUE(alice.Keys({"End"}));
  ASSERT_TRUE(alice.Resize(60));
  ASSERT_TRUE(Eventually([&] { return alice.CursorRow() == "> " + wide; }))
      << alice.Screen();
  EXPECT_EQ(alice.CursorColumn(), 42);

  // Ctrl-L clears the screen and draws the input line at the top.
  ASSERT_TRUE(alice.Keys({"C-l"}));
  ASSERT_TRUE(Eventually([&] {
    return alice.Screen().starts_with("> " + wide + "\n\n");
  })) << alice.Screen();
  EXPECT_EQ(alice.Cursor(), std::make_pair(42, 0));

  // Ctrl-D ends only on an empty line: there it ends like the end of input.
  ASSERT_TRUE(alice.Keys({"C-u", "C-d"}));
  EXPECT_EQ(alice.Status(), 0);
  EXPECT_TRUE(alice.SettingsRestored());
  EXPECT_TRUE(peer.calls(kLeave).empty());
  EXPECT_EQ(peer.calls(kSendMessage).size(), 8u);
}

TEST_F(InteractiveTest, OverLongLineRingsInsteadOfEnding) {
  ScriptedPeer peer;
  Pane alice(*tmux_, dir_, "alice", "alice", peer.addr());
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(alice.Shows("exit.\n>")) << alice.Screen();
  ASSERT_TRUE(alice.Paste(std::string(65535, 'x') + "yz"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 1, std::chrono::seconds(20)));
  EXPECT_EQ(peer.calls(kSendMessage)[0].message.Content,
            std::string(65535, 'x'));
  ASSERT_TRUE(alice.Keys({"C-d"}));
  EXPECT_EQ(alice.Status(), 0);
}

TEST_F(InteractiveTest, KeysEchoWhileASendIsUnderWay) {
  std::atomic<bool> release = false, answered = false;
  ScriptedPeer peer([&](const ReceivedCall& c) {
    if (c.header.ServiceMethod == kSendMessage) {
      // Held until the test has seen the next keys echoed; bounded.
      (void)Eventually([&] { return release.load(); });
      answered = true;
    }
    return Answer{};
  });
  Pane alice(*tmux_, dir_, "alice", "alice", peer.addr());
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(alice.Shows("exit.\n>")) << alice.Screen();
  ASSERT_TRUE(alice.Type("first"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 1));
  ASSERT_TRUE(alice.Type("next"));
  EXPECT_TRUE(alice.Shows("> first\n> next")) << alice.Screen();
  EXPECT_FALSE(answered);
  release = true;
  ASSERT_TRUE(alice.Keys({"C-u", "C-d"}));
  EXPECT_EQ(alice.Status(), 0);
}

#ifdef CHAT_SERVER_PATH
TEST_F(InteractiveTest, CtrlCLeavesAndALostServiceIsMended) {
  std::optional<testutil::ChatServerProcess> server;
  server.emplace(CHAT_SERVER_PATH, testutil::ChatServerProcess::Serving());
  const std::string addr = server->Address();
  ASSERT_FALSE(addr.empty()) << "chat-server did not start";
  Pane alice(*tmux_, dir_, "alice", "alice", addr);
  Pane bob(*tmux_, dir_, "bob", "bob", addr);
  ASSERT_TRUE(alice.ok() && bob.ok());
  ASSERT_TRUE(alice.Shows("bob joined the chat")) << alice.Screen();
  ASSERT_TRUE(bob.Shows("exit.\n>")) << bob.Screen();
  ASSERT_TRUE(alice.Type("hi bob"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(bob.Shows("] alice: hi bob\n>\n")) << bob.Screen();

  // The service goes away with half a line typed, and comes back.
  ASSERT_TRUE(bob.Type("still"));
  server.reset();
  ASSERT_TRUE(alice.Shows("Connection lost: ")) << alice.Screen();
  ASSERT_TRUE(bob.Shows("Connection lost: ")) << bob.Screen();
  ASSERT_TRUE(bob.Keys({"Enter"}));
  ASSERT_TRUE(bob.Shows("not connected; not sent\n> still")) << bob.Screen();
  server.emplace(CHAT_SERVER_PATH, testutil::ChatServerProcess::Serving(addr));
  ASSERT_EQ(server->Address(), addr);
  ASSERT_TRUE(alice.Shows("Reconnected as [alice]")) << alice.Screen();
  ASSERT_TRUE(bob.Shows("Reconnected as [bob]")) << bob.Screen();
  // The catch-up lines may still be arriving: wait for the screen to settle.
  EXPECT_TRUE(Eventually([&] { return bob.CursorRow() == "> still"; }))
      << bob.Screen();
  ASSERT_TRUE(bob.Type(" here"));
  ASSERT_TRUE(bob.Keys({"Enter"}));
  ASSERT_TRUE(alice.Shows("] bob: still here\n>\n")) << alice.Screen();
  // Once per outage: the loss, then the mending.
  const std::string screen = alice.Screen();
  EXPECT_EQ(screen.find("Connection lost: "),
            screen.rfind("Connection lost: "));

  // Ctrl-C leaves like "quit": the others see the notice.
  ASSERT_TRUE(bob.Keys({"C-c"}));
  ASSERT_TRUE(bob.Shows("Goodbye!\nstatus=0")) << bob.Screen();
  ASSERT_TRUE(alice.Shows("] bob left the chat")) << alice.Screen();
  ASSERT_TRUE(alice.Type("quit"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(alice.Shows("> quit\nGoodbye!\nstatus=0")) << alice.Screen();
  EXPECT_TRUE(alice.SettingsRestored());
  EXPECT_TRUE(bob.SettingsRestored());
}
#endif

// A service that keeps accounts: the client asks for the password without
// echoing it, and proves it again by itself after a reconnect.
TEST_F(InteractiveTest, AsksForThePasswordWithoutEchoAndProvesItAgain) {
  const std::string accounts = dir_.path() + "/accounts";
  {
    testutil::ChildProcess passwd(CHAT_SERVER_PATH,
                                  {"passwd", accounts, "alice"}, {});
    passwd.Write("alice pw\n");
    passwd.CloseStdin();
    ASSERT_EQ(passwd.Wait(), 0) << passwd.err();
  }
  auto serving = [&](const std::string& listen) {
    std::vector<std::string> args =
        testutil::ChatServerProcess::Serving(listen);
    args.insert(args.end(), {"--accounts", accounts});
    return args;
  };
  std::optional<testutil::ChatServerProcess> server;
  server.emplace(CHAT_SERVER_PATH, serving("127.0.0.1:0"));
  const std::string addr = server->Address();
  ASSERT_FALSE(addr.empty()) << "chat-server did not start";
  Pane alice(*tmux_, dir_, "alice", "alice", addr);
  ASSERT_TRUE(alice.ok());
  // The screen drops the trailing space of the prompt.
  ASSERT_TRUE(alice.Shows("Password for alice:")) << alice.Screen();
  ASSERT_TRUE(alice.Type("alice pw"));
  ASSERT_TRUE(alice.Keys({"Enter"}));
  ASSERT_TRUE(alice.Shows("exit.\n>")) << alice.Screen();
  EXPECT_EQ(alice.Screen().find("alice pw"), std::string::npos);

  server.reset();
  ASSERT_TRUE(alice.Shows("Connection lost: ")) << alice.Screen();
  server.emplace(CHAT_SERVER_PATH, serving(addr));
  ASSERT_FALSE(server->Address().empty());
  EXPECT_TRUE(alice.Shows("Reconnected as [alice]")) << alice.Screen();
  EXPECT_EQ(alice.Screen().find("alice pw"), std::string::npos);
}

TEST_F(InteractiveTest, EndingSignalsRestoreTheTerminal) {
  ScriptedPeer peer;
  struct Case {
    int sig;
    int wantStatus;  // as the shell reports it
  };
  for (const Case c : {Case{SIGTERM, 128 + SIGTERM}, Case{SIGHUP, 128 + SIGHUP},
                       Case{SIGINT, 0}}) {
    SCOPED_TRACE(c.sig);
    Pane pane(*tmux_, dir_, "sig" + std::to_string(c.sig), "alice",
              peer.addr());
    ASSERT_TRUE(pane.ok());
    ASSERT_TRUE(pane.Shows("exit.\n>")) << pane.Screen();
    ASSERT_TRUE(pane.Type("half"));
    ASSERT_TRUE(pane.Shows("> half"));
    const pid_t pid = pane.Pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    EXPECT_EQ(pane.Status(), c.wantStatus) << pane.Screen();
    EXPECT_TRUE(pane.SettingsRestored());
  }
  // SIGINT is taken as Ctrl-C: the user leaves.
  EXPECT_EQ(peer.calls(kLeave).size(), 1u);
}

// A service that stops answering (as one stopped with SIGSTOP) after the
// Join: Ctrl-C gives the farewell Leave its short bound and ends the client
// within 3 s, the terminal put back before the wait; a second Ctrl-C during
// the farewell ends it at once, by the signal. (It once stayed, raw, until
// the service went on.)
TEST_F(InteractiveTest, CtrlCEndsSoonAgainstAServiceThatNeverAnswers) {
  base::Notification release;  // lets the peer's handler go at the end
  ScriptedPeer peer([&release](const ReceivedCall& c) {
    if (c.header.ServiceMethod == kLeave) {
      (void)release.WaitUntil(std::chrono::steady_clock::now() +
                              testutil::kWait);
    }
    return Answer{};
  });
  struct Case {
    int presses;     // of Ctrl-C, the second (a SIGINT) once the first is
                     // under way
    int wantStatus;  // as the shell reports it
    std::chrono::milliseconds within;
  };
  const Case cases[] = {
      {1, 0, std::chrono::seconds(3)},
      {2, 128 + SIGINT, kLeaveTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presses);
    Pane pane(*tmux_, dir_, "stalled" + std::to_string(c.presses), "alice",
              peer.addr());
    ASSERT_TRUE(pane.ok());
    ASSERT_TRUE(pane.Shows("exit.\n>")) << pane.Screen();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pane.Keys({"C-c"}));
    if (c.presses == 2) {
      // Only orders the presses: the first must have reached the farewell.
      // The second goes to the client alone; from the terminal it would
      // end the pane's shell too, which reports the status.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_EQ(::kill(pane.Pid(), SIGINT), 0);
    }
    EXPECT_EQ(pane.Status(), c.wantStatus) << pane.Screen();
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.within);
    EXPECT_TRUE(pane.SettingsRestored());
  }
  release.Notify();
}

}  // namespace
}  // namespace chatrpc::client
