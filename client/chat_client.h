#pragma once
// The chat client: ChatClient, one user's handle on one connection to the
// chat service, with its four service calls and its poller; StopSignal, which
// ends the poller; and FrontEnd, the console program built on them.
//
// Ownership: main owns the FrontEnd, which owns the ChatClient and the poller
// thread; the ChatClient owns the rpc::RpcClient, which owns the socket, its
// buffers, the encoder, the decoder and the reading thread.
// Threads: the main thread runs FrontEnd::Run; the poller thread runs
// receiveMessages. Both use the one ChatClient with no lock of their own: its
// fields never change after NewChatClient, and the RpcClient pipelines calls
// from both. Both print to the console, each print one write. At a terminal
// the poller's place is taken by the session thread (internal::Session),
// which owns the ChatClient of each connection it makes and hands what it
// has to show to the main thread, the only one that writes to the terminal.
// Errors: ChatClient hands the call layer's Status texts up unchanged; the
// front end decides what they mean: fatal for connecting and joining, a
// "Send error:" line for a send, silence for a poll and for leaving.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "chat/protocol.h"
#include "rpc/rpc_client.h"

namespace chatrpc::client {

using base::Result;
using base::Status;

// One-shot signal that carries no value: raised at most once, then stays
// raised. Raising wakes every waiter; a wait that starts after it was raised
// returns at once. Any thread.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Raise() CHATRPC_EXCLUDES(mu_);
  bool Raised() const CHATRPC_EXCLUDES(mu_);
  void Wait() CHATRPC_EXCLUDES(mu_);
  // Waits until the signal is raised or deadline passes; true when raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline)
      CHATRPC_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  base::CondVar raisedCv_;
  bool raised_ CHATRPC_GUARDED_BY(mu_) = false;
};

// The procedures of the chat service, named as the service knows them.
using chat::kGetMessages;
using chat::kJoin;
using chat::kLeave;
using chat::kSendMessage;

// Polls fall due on this schedule, counted from the poller's start, whatever
// the replies say or how long they take.
inline constexpr std::chrono::milliseconds kPollInterval{500};

// One user in the chat over one connection. Each operation is one blocking
// call with no time limit and no retry; nothing is checked before it is sent
// (an empty user ID or text goes to the service as it is). Failures are the
// call layer's texts, unchanged: the service's own error text, rpc::kShutDown
// once Close ran or the connection was lost, network failures.
class ChatClient {
 public:
  ChatClient(std::unique_ptr<rpc::RpcClient> client, std::string userID);
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // The history the service keeps for this user.
  Result<std::vector<chat::Message>> Join();
  // Sends content under this user's ID with the zero Time; the service
  // stamps it. The service's boolean reply is not looked at.
  Status SendMessage(std::string_view content);
  // The messages the service holds for this user now.
  Result<std::vector<chat::Message>> GetMessages();
  // Leaves the chat; the boolean reply is not looked at.
  Status Leave();
  // Raises the stop signal, then closes the connection without waiting for
  // anything: calls still outstanding fail, later ones fail at once with
  // rpc::kShutDown. Sends nothing; a second Close changes nothing.
  void Close();

  // The poller: from now until the stop signal is raised, calls GetMessages
  // every kPollInterval and writes each message it returns to outFd as a live
  // line, one write per message, in the order received. A failed poll is
  // dropped without a trace and the next tick polls again. Returns only after
  // it has seen the stop signal; a poll under way is never interrupted.
  // Runs on its own thread; outFd is not owned.
  void receiveMessages(int outFd);

  const std::string& userID() const { return userID_; }

 private:
  const std::unique_ptr<rpc::RpcClient> client_;
  const std::string userID_;
  StopSignal done_;
};

// Connects to serverAddr ("host:port", or "tls://host:port" for TLS checked
// against the system's CA store plus the PEM file CHAT_CA_FILE names, if set)
// and makes the ChatClient for userID; calls no procedure. Fails with the
// call layer's connect failure unchanged.
Result<std::unique_ptr<ChatClient>> NewChatClient(std::string_view serverAddr,
                                                  std::string_view userID);

// Descriptors of the console; not owned.
struct Console {
  int in = 0;
  int out = 1;
  int err = 2;
};

namespace internal {
class Session;  // client/internal/session.h
}  // namespace internal

// The console program: reads the command line, connects and joins, prints
// the history, starts the poller, then sends each typed line until "quit"
// (which leaves the chat) or the end of input. Single use, main thread.
//
// Two modes. Plain, for pipes, files, scripts, TERM=dumb and whenever
// CHAT_PLAIN is set to a non-empty value: the poller prints live lines
// itself and the console shows whatever the terminal does. Interactive, when
// standard input and output are both terminals: the input line is edited in
// raw mode and stays whole below the live lines, and a lost connection is
// mended (internal::Session); only the main thread writes to the terminal.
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
  bool Interactive() const;
  int RunPlain();
  // REQUIRES: joined, history printed; takes chat_ over.
  int RunInteractive(std::string_view serverAddr, std::string_view userID,
                     std::optional<chat::Message> lastShown);

  Console console_;
  std::unique_ptr<ChatClient> chat_;
  std::unique_ptr<internal::Session> session_;
  // Declared after chat_ and session_ so that they are joined before those
  // go away.
  std::jthread poller_;
  std::jthread sessionThread_;
};

}  // namespace chatrpc::client
