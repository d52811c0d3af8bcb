#pragma once
// FrontEnd: the console program built on ChatClient. It reads the command
// line, connects and joins, prints the history, then sends each typed line
// until "quit" (which leaves the chat) or the end of input.
//
// Two modes. Plain, for pipes, files, scripts, TERM=dumb and whenever
// CHAT_PLAIN is set to a non-empty value: the poller (receiveMessages) prints
// live lines itself and the console shows whatever the terminal does.
// Interactive, when standard input and output are both terminals: the input
// line is edited in raw mode and stays whole below the live lines, and a
// lost connection is mended (internal::Session); only the main thread writes
// to the terminal. The plain mode is front_end.cc, the interactive one
// interactive.cc.
//
// Ownership: main owns the FrontEnd, which owns the ChatClient and the
// poller thread, or, interactive, the Session (which owns the ChatClient of
// each connection it makes) and the session thread.
// Threads: the main thread runs Run; the poller or the session thread polls.
// Each print is one write.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "chat/protocol.h"
#include "client/chat_client.h"

namespace chatrpc::client {

// Descriptors of the console; not owned.
struct Console {
  int in = 0;
  int out = 1;
  int err = 2;
};

namespace internal {
class Session;  // client/internal/session.h
}  // namespace internal

// Single use, main thread.
class FrontEnd {
 public:
  explicit FrontEnd(Console console);
  // Waits for the poller or the session thread, which Close or Stop has told
  // to stop. The program ends without this (see main.cc).
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // args are the command-line arguments after the program's name. Returns the
  // exit status: 0 after "quit" or the end of input; 1 after a usage error,
  // a failed connection or join (fatal log line on console.err, ChatClient
  // left open), or unreadable input (ChatClient closed, then the log line).
  int Run(std::span<const std::string_view> args);

 private:
  // The password for userID, when the service keeps accounts: the first
  // line of the file CHAT_PASSWORD_FILE names, else, at a terminal, typed
  // after "Password for <userID>: " without echo. Fails with the file's
  // failure, or kAuthenticationRequired when there is no way to ask.
  Result<std::string> Password(std::string_view userID) const;
  bool Interactive() const;
  int RunPlain();
  // REQUIRES: joined, history printed; takes chat_ over.
  int RunInteractive(std::string_view serverAddr, std::string_view userID,
                     std::optional<chat::Message> lastShown);

  Console console_;
  // Kept only to join again after a reconnect; never printed. Empty: the
  // service keeps no accounts.
  std::string password_;
  std::unique_ptr<ChatClient> chat_;
  std::unique_ptr<internal::Session> session_;
  // Declared after chat_ and session_ so that they are joined before those
  // go away.
  std::jthread poller_;
  std::jthread sessionThread_;
};

}  // namespace chatrpc::client
