// The client program against the real chat-server: two users chatting, each
// seeing the other's messages as live lines; and one user at a real terminal
// (tmux), typing while live lines arrive.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "client/chat_client.h"
#include "tests/client/testutil/terminal.h"
#include "tests/testutil/chat_server_process.h"
#include "tests/testutil/child_process.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/scripted_peer.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::client {
namespace {

using testing::HasSubstr;
using testutil::Answer;
using testutil::ChatServerProcess;
using testutil::ChildProcess;
using testutil::Eventually;
using testutil::FindTmux;
using testutil::ReceivedCall;
using testutil::ScriptedPeer;
using testutil::TempDir;
using testutil::Tmux;

constexpr const char* kClient = CHAT_CLIENT_PATH;

#ifdef CHAT_SERVER_PATH
// A live line from another user, at any time of day.
std::string LivePattern(std::string_view sender, std::string_view text) {
  return "\n\\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\] " + std::string(sender) +
         ": " + std::string(text) + "\n> ";
}

bool OutputMatches(const ChildProcess& c, const std::string& pattern) {
  return std::regex_search(c.out(), std::regex(pattern));
}

TEST(WithChatServer, TwoClientsSeeEachOthersMessagesLive) {
  ChatServerProcess server(CHAT_SERVER_PATH, ChatServerProcess::Serving());
  const std::string addr = server.Address();
  ASSERT_FALSE(addr.empty()) << "chat-server did not start";
  ChildProcess alice(kClient, {"alice", addr});
  ASSERT_TRUE(alice.WaitForOutput("Type 'quit' to exit.\n> "))
      << alice.out() << alice.err();
  ChildProcess bob(kClient, {"bob", addr});
  ASSERT_TRUE(bob.WaitForOutput("Type 'quit' to exit.\n> "))
      << bob.out() << bob.err();

  // The service's notice reaches alice as a live notice without a sender.
  EXPECT_TRUE(Eventually(
      [&] { return OutputMatches(alice, "\\] bob joined the chat\n> "); }));
  alice.Write("hello bob\n");
  EXPECT_TRUE(Eventually(
      [&] { return OutputMatches(bob, LivePattern("alice", "hello bob")); }));
  bob.Write("  hi alice  \n");
  EXPECT_TRUE(Eventually(
      [&] { return OutputMatches(alice, LivePattern("bob", "hi alice")); }));

  bob.Write("quit\n");
  EXPECT_EQ(bob.Wait(), 0);
  EXPECT_THAT(bob.out(), testing::EndsWith("Goodbye!\n"));
  EXPECT_TRUE(Eventually(
      [&] { return OutputMatches(alice, "\\] bob left the chat\n> "); }));

  // A latecomer gets the conversation as history.
  ChildProcess carol(kClient, {"carol", addr});
  carol.CloseStdin();
  EXPECT_EQ(carol.Wait(), 0);
  EXPECT_TRUE(OutputMatches(
      carol, "\\] alice: hello bob\n\\[[0-9:]{8}\\] bob: hi alice\n"));

  alice.CloseStdin();
  EXPECT_EQ(alice.Wait(), 0);
  EXPECT_EQ(alice.err(), "");
  EXPECT_EQ(bob.err(), "");
}
#else
TEST(WithChatServer, TwoClientsSeeEachOthersMessagesLive) {
  GTEST_SKIP() << "chat-server is not part of this build";
}
#endif

// With CHAT_PLAIN set, or a terminal that says it can do nothing, a terminal
// gets the plain mode's bytes: a live line strands the half-typed text on the
// line above it.
TEST(InTerminal, PlainModeOnRequestPrintsAsEver) {
  const std::string tmux = FindTmux();
  if (tmux.empty())
    GTEST_SKIP()
        << "tmux is not installed; this test types into a real terminal";
  const codec::Time t =
      codec::Time::Utc(testutil::UtcSeconds(2025, 1, 15, 8, 1, 2));
  for (const char* env : {"CHAT_PLAIN=1 ", "TERM=dumb "}) {
    SCOPED_TRACE(env);
    std::atomic<int> polls = 0;
    std::atomic<bool> typedHalf = false;
    ScriptedPeer peer([&](const ReceivedCall& c) {
      Answer a;
      // The live line comes only once the user is in the middle of a line.
      if (c.header.ServiceMethod == kGetMessages && typedHalf && polls++ == 0) {
        a.messages = {{"bob", "are you there?", t}};
      }
      return a;
    });
    TempDir dir;
    Tmux term(tmux, dir.path() + "/tmux.sock");
    ASSERT_TRUE(term.Run(
        {"new-session", "-d", "-s", "chat", "-x", "80", "-y", "24",
         std::string(env) + std::string(kClient) + " alice " + peer.addr()}));
    (void)term.Run({"set-option", "-t", "chat", "remain-on-exit", "on"});
    ASSERT_TRUE(Eventually([&] {
      return term.Screen().find("exit.\n>") != std::string::npos;
    })) << term.Screen();

    ASSERT_TRUE(term.Run({"send-keys", "-t", "chat", "-l", "hel"}));
    typedHalf = true;
    ASSERT_TRUE(Eventually([&] {
      return term.Screen().find("are you there?") != std::string::npos;
    })) << term.Screen();
    ASSERT_TRUE(term.Run({"send-keys", "-t", "chat", "-l", "lo"}));
    ASSERT_TRUE(term.Run({"send-keys", "-t", "chat", "Enter"}));
    ASSERT_TRUE(peer.WaitForCalls(kSendMessage, 1));
    // What was typed before the live line and after it is one message.
    EXPECT_EQ(peer.calls(kSendMessage)[0].message.Content, "hello");

    ASSERT_TRUE(term.Run({"send-keys", "-t", "chat", "-l", "quit"}));
    ASSERT_TRUE(term.Run({"send-keys", "-t", "chat", "Enter"}));
    ASSERT_TRUE(Eventually([&] {
      return term.Screen().find("Goodbye!") != std::string::npos;
    })) << term.Screen();
    EXPECT_THAT(
        term.Screen(),
        HasSubstr("Type messages and press Enter. Type 'quit' to exit.\n"
                  "> hel\n"
                  "[08:01:02] bob: are you there?\n"
                  "> lo\n"
                  "> quit\n"
                  "Goodbye!\n"));
    EXPECT_TRUE(peer.WaitForCalls(kLeave, 1));
  }
}

}  // namespace
}  // namespace chatrpc::client
