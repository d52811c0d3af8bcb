#pragma once
// Session: keeps one user in the chat for the interactive console, on a
// thread of its own. It polls on the poller's schedule, sends the lines the
// console hands it, and when the connection is lost it says so and mends it:
// it connects again after a growing, jittered pause and joins again under the
// same user ID until that succeeds. When the service has dropped the user but
// kept the connection (polls answered chat::kNotJoined), it joins again on
// that connection at each poll until that succeeds, and says so once.
// Everything it has to show waits in a queue for the console's thread, the only
// one that writes to the terminal; the console waits on wakeFd() and takes it
// with TakeShown().
//
// Ownership: the Session owns the ChatClient of the current connection
// (shared with a Leave under way on the console's thread) and the wake pipe.
// Threads: Run on the session thread; every other method on any thread.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "chat/protocol.h"
#include "client/chat_client.h"

namespace chatrpc::client::internal {

// Texts the session shows; each is one line above the input line.
inline constexpr std::string_view kConnectionLost = "Connection lost: ";
inline constexpr std::string_view kReconnecting = "; reconnecting";
inline constexpr std::string_view kRejoinRefused = "Join refused: ";
inline constexpr std::string_view kRetrying = "; retrying";
inline constexpr std::string_view kReconnectedAs = "Reconnected as [";
inline constexpr std::string_view kJoinedAgainAs = "Joined again as [";

// Pauses before each attempt to connect again: the first, doubled after each
// failed attempt up to the last; each one jittered.
inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{30000};

// The pause before attempt (0 for the first after a loss): first * 2^attempt,
// at most max, times a jitter factor from 0.8 to 1.2 picked by unit (0 to
// 1), and never more than max. Jitter keeps the clients of one service that
// went away from all coming back at the same instant.
std::chrono::milliseconds Backoff(int attempt, double unit,
                                  std::chrono::milliseconds first,
                                  std::chrono::milliseconds max);

// What to show of the history a new Join returned, one line each: the
// entries after the last one equal to lastShown, the message shown last
// before the connection was lost; when none is equal (or nothing was shown),
// the whole history between the usual header and footer.
std::vector<std::string> CatchUp(const std::optional<chat::Message>& lastShown,
                                 const std::vector<chat::Message>& history);

class Session {
 public:
  struct Options {
    std::chrono::milliseconds firstBackoff = kFirstBackoff;
    std::chrono::milliseconds maxBackoff = kMaxBackoff;
    // Proves userID again on each new connection to a service that keeps
    // accounts (ChatClient::JoinWithPassword); empty: none. Wiped with the
    // Session.
    std::string password;
  };

  // joined is connected and has joined; lastShown is the last message of the
  // history already on the screen, if any.
  Session(std::string serverAddr, std::string userID,
          std::unique_ptr<ChatClient> joined,
          std::optional<chat::Message> lastShown, Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The session thread: returns once Stop was called.
  void Run() CHATRPC_EXCLUDES(mu_);

  // Queues text to be sent; false, and nothing queued, while the connection
  // is being mended. A failed send shows a "Send error: " line.
  bool Send(std::string text) CHATRPC_EXCLUDES(mu_);
  // Leaves the chat on the current connection and waits for the answer.
  Status Leave() CHATRPC_EXCLUDES(mu_);
  // Ends Run at its next wait and closes the current connection.
  void Stop() CHATRPC_EXCLUDES(mu_);

  // Readable whenever lines wait to be shown; the Session owns it.
  int wakeFd() const { return wakeRead_.get(); }
  // The lines to show, oldest first, each without its line feed.
  std::vector<std::string> TakeShown() CHATRPC_EXCLUDES(mu_);

 private:
  void Show(std::string line) CHATRPC_EXCLUDES(mu_);
  // Shows the loss, then connects and joins again; false if stopped first.
  bool Mend(std::string_view reason) CHATRPC_EXCLUDES(mu_);
  // Joins again on the current connection, after the service answered a poll
  // with chat::kNotJoined: one line on success; a refusal is shown once
  // until a Join succeeds, and the next poll tries again.
  void Rejoin(ChatClient& chat) CHATRPC_EXCLUDES(mu_);
  // Shows the history a new Join returned, from where the screen left off.
  void ShowCatchUp(const std::vector<chat::Message>& history);
  // Waits for d or for Stop; true when stopped.
  bool Pause(std::chrono::milliseconds d) CHATRPC_EXCLUDES(mu_);

  const std::string serverAddr_;
  const std::string userID_;
  Options options_;  // changed only by the destructor, wiping the password
  base::UniqueFd wakeRead_, wakeWrite_;
  // Touched by the session thread only.
  std::optional<chat::Message> lastShown_;
  std::minstd_rand rng_;
  bool rejoinRefusalShown_ = false;

  mutable base::Mutex mu_;  // bookkeeping only: no call is made holding it
  base::CondVar changed_;
  std::shared_ptr<ChatClient> current_ CHATRPC_GUARDED_BY(mu_);
  bool connected_ CHATRPC_GUARDED_BY(mu_) = true;
  bool stopping_ CHATRPC_GUARDED_BY(mu_) = false;
  std::deque<std::string> outbox_ CHATRPC_GUARDED_BY(mu_);
  std::deque<std::string> shown_ CHATRPC_GUARDED_BY(mu_);
};

}  // namespace chatrpc::client::internal
