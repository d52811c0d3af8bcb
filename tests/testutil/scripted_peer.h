#pragma once
// ScriptedPeer: a chat service played by a test. Listens on 127.0.0.1, port
// 0, takes any number of connections, reads each call (Request header and
// argument) with a codec::ValueDecoder and answers as the test's handler
// says, with a Response header and the reply value written by a
// codec::ValueEncoder. Every call it reads is recorded, so a test can check
// what the client sent and wait, bounded, for calls to arrive.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "chat/protocol.h"
#include "rpc/records.h"

namespace chatrpc::testutil {

struct ReceivedCall {
  int connection = 0;  // 0 for the first connection accepted, and so on
  rpc::Request header;
  std::string userID;     // argument of Join, GetMessages and Leave
  chat::Message message;  // argument of SendMessage
};

struct Answer {
  // Every member has an initializer so that tests can name only the ones
  // they set.
  std::string error{};                    // not empty: an error reply
  std::vector<chat::Message> messages{};  // reply to Join and GetMessages
  bool reply = true;                      // reply to SendMessage and Leave
  bool hangUp = false;  // close the connection instead of answering
};

using Handler = std::function<Answer(const ReceivedCall&)>;

// Answers every call with success and no messages.
Answer Succeed(const ReceivedCall&);

class ScriptedPeer {
 public:
  // handler runs on the connection's thread, one call at a time per
  // connection; it must not block for long.
  explicit ScriptedPeer(Handler handler = Succeed);
  // Closes the listener and every connection and joins the threads.
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // "127.0.0.1:<port>".
  std::string addr() const { return addr_; }

  std::vector<ReceivedCall> calls() const;
  // The recorded calls of one procedure, in the order they arrived.
  std::vector<ReceivedCall> calls(std::string_view serviceMethod) const;
  // Waits until at least n calls of serviceMethod arrived; false if they did
  // not within timeout.
  bool WaitForCalls(
      std::string_view serviceMethod, size_t n,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until n connections were accepted and have ended; false on timeout.
  bool WaitForClosedConnections(
      int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void AcceptLoop();
  void Serve(int connection, int fd);

  Handler handler_;
  base::UniqueFd listener_;
  std::string addr_;
  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::vector<ReceivedCall> calls_ CHATRPC_GUARDED_BY(mu_);
  std::vector<base::UniqueFd> connections_ CHATRPC_GUARDED_BY(mu_);
  int closedConnections_ CHATRPC_GUARDED_BY(mu_) = 0;
  bool stopping_ CHATRPC_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> servers_ CHATRPC_GUARDED_BY(mu_);
  std::jthread acceptor_;  // last: started after everything it uses exists
};

// Seconds since year 1 of a UTC date and time, for building messages.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute,
                   int second);

}  // namespace chatrpc::testutil
