/*
 * Runs one user's chat connection on a session thread and trades lines with the console through
 * two queues. Run takes one text or one poll at a time and calls the client without the lock; a
 * failure that means the connection ended leads to Mend, which puts a new client in current_.
 * Send, Leave and Stop reach that state under mu_, and copies of the shared pointer keep a
 * replaced client alive until its last call returns. Show and TakeShown carry the output, with a
 * pipe to wake the reader.
 */
#include "client/internal/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/secret_line.h"
#include "client/internal/console.h"
#include "client/internal/render.h"
#include "client/internal/text.h"
#include "client/internal/ticker.h"
#include "rpc/rpc_client.h"

namespace chatrpc::client::internal {
namespace {

std::string_view WithoutLineFeed(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::chrono::milliseconds Backoff(int attempt, double unit,
                                  std::chrono::milliseconds first,
                                  std::chrono::milliseconds max) {
  std::chrono::milliseconds base = first;
  // Doubling stops once max is reached, so a large attempt cannot overflow. With 500 ms and 30,000
  // ms, attempt 3 gives 4,000, jittered to between 3,200 and 4,800; attempt 6 gives 32,000, cut to
  // 30,000 before the jitter and again after it.
  for (int i = 0; i < attempt && base < max; ++i) base *= 2;
  base = std::min(base, max);
  const auto jittered = std::chrono::milliseconds(static_cast<int64_t>(
      static_cast<double>(base.count()) * (0.8 + 0.4 * unit)));
  return std::min(jittered, max);
}

std::vector<std::string> CatchUp(const std::optional<chat::Message>& lastShown,
                                 const std::vector<chat::Message>& history) {
  std::vector<std::string> lines;
  if (lastShown.has_value()) {
    // Searching from the end finds the newest equal entry, and base() of that reverse iterator
    // points just past it. For history A, B, C with B shown last, only C is returned; with C shown
    // last, nothing is.
    const auto last = std::find(history.rbegin(), history.rend(), *lastShown);
    if (last != history.rend()) {
      for (auto it = last.base(); it != history.end(); ++it) {
        lines.push_back(MessageText(*it));
      }
      return lines;
    }
  }
  lines.emplace_back(WithoutLineFeed(kHistoryHeader));
  for (const chat::Message& m : history) lines.push_back(MessageText(m));
  lines.emplace_back(WithoutLineFeed(kHistoryFooter));
  return lines;
}

Session::Session(std::string serverAddr, std::string userID,
                 std::unique_ptr<ChatClient> joined,
                 std::optional<chat::Message> lastShown, Options options)
    : serverAddr_(std::move(serverAddr)),
      userID_(std::move(userID)),
      options_(std::move(options)),
      lastShown_(std::move(lastShown)),
      rng_(static_cast<std::minstd_rand::result_type>(
          std::chrono::steady_clock::now().time_since_epoch().count())),
      current_(std::move(joined)) {
  // Moving a short string can copy its characters and leave them in the parameter, so that gets a
  // wipe of its own.
  base::WipeSecret(options.password);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.Reset(fds[0]);
    wakeWrite_.Reset(fds[1]);
  }
}

Session::~Session() { base::WipeSecret(options_.password); }

void Session::Run() {
  Ticker ticker(kPollInterval, Ticker::Clock::now());
  for (;;) {
    std::optional<std::string> text;
    std::shared_ptr<ChatClient> chat;
    {
      base::MutexLock lock(mu_);
      // Queued text goes before a due poll. The tick is taken only when the outbox is empty, so a
      // poll put off by sending stays due.
      while (!stopping_ && outbox_.empty() &&
             !ticker.Waiting(Ticker::Clock::now())) {
        (void)changed_.WaitUntil(mu_, ticker.NextDue());  // re-checked
      }
      if (stopping_) return;
      if (!outbox_.empty()) {
        text = std::move(outbox_.front());
        outbox_.pop_front();
      } else {
        ticker.Take(Ticker::Clock::now());
      }
      chat = current_;
    }
    Status failure;
    if (text.has_value()) {
      failure = chat->SendMessage(*text);
      if (!failure.ok()) {
        Show(std::string(kSendError) + Sanitize(failure.text()));
      }
    } else {
      failure = chat->Poll([this](chat::Message m) {
        Show(MessageText(m));
        lastShown_ = std::move(m);
      });
      if (!failure.ok() && failure.text() == chat::kNotJoined) Rejoin(*chat);
    }
    // Other failures leave the connection in use and the loop goes on. A text whose send failed is
    // not queued again.
    if (rpc::ConnectionEnded(failure) && !Mend(failure.text())) return;
  }
}

bool Session::Mend(std::string_view reason) {
  std::shared_ptr<ChatClient> old;
  std::deque<std::string> unsent;
  {
    base::MutexLock lock(mu_);
    // Clearing connected_ and emptying the outbox under one lock means a text is either in unsent,
    // and reported below, or refused by Send; none waits unseen for the new connection.
    connected_ = false;
    old = current_;
    unsent.swap(outbox_);
  }
  old->Close();
  Show(std::string(kConnectionLost) + Sanitize(reason) +
       std::string(kReconnecting));
  // Lines queued before the loss was seen; the console takes no more now.
  for (size_t i = 0; i < unsent.size(); ++i) {
    Show(std::string(kSendError) + Sanitize(reason));
  }
  bool refusalShown = false;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int attempt = 0;; ++attempt) {
    // The pause comes before the first attempt too, and attempt starts from 0 at each loss.
    if (Pause(Backoff(attempt, unit(rng_), options_.firstBackoff,
                      options_.maxBackoff))) {
      return false;
    }
    Result<std::unique_ptr<ChatClient>> chat =
        NewChatClient(serverAddr_, userID_);
    if (!chat.ok()) continue;  // the loss is on the screen already
    Result<std::vector<chat::Message>> history =
        (*chat)->JoinWithPassword(options_.password);
    if (!history.ok()) {
      (*chat)->Close();
      if (!refusalShown) {
        Show(std::string(kRejoinRefused) + Sanitize(history.status().text()) +
             std::string(kRetrying));
        refusalShown = true;
      }
      continue;
    }
    {
      base::MutexLock lock(mu_);
      // Stop may have run while this thread was connecting, when it could close only the old
      // client. Checking under the lock that also sets current_ leaves no gap: either the new
      // client is closed here, or Stop finds it in current_.
      if (stopping_) {
        (*chat)->Close();
        return false;
      }
      current_ = std::move(chat).value();
      connected_ = true;
    }
    Show(std::string(kReconnectedAs) + Sanitize(userID_) + "]");
    ShowCatchUp(*history);
    return true;
  }
}

// The reference stays valid because Run holds a shared pointer to the client throughout the call.
void Session::Rejoin(ChatClient& chat) {
  Result<std::vector<chat::Message>> history = chat.Join();
  if (!history.ok()) {
    // A lost connection is mended by the next poll's failure.
    if (!rejoinRefusalShown_ && !rpc::ConnectionEnded(history.status())) {
      Show(std::string(kRejoinRefused) + Sanitize(history.status().text()) +
           std::string(kRetrying));
      rejoinRefusalShown_ = true;
    }
    return;
  }
  rejoinRefusalShown_ = false;
  Show(std::string(kJoinedAgainAs) + Sanitize(userID_) + "]");
  ShowCatchUp(*history);
}

void Session::ShowCatchUp(const std::vector<chat::Message>& history) {
  for (std::string& line : CatchUp(lastShown_, history)) {
    Show(std::move(line));
  }
  // Updated only after CatchUp has compared with the old value. An empty history keeps that value
  // for the next comparison.
  if (!history.empty()) lastShown_ = history.back();
}

bool Session::Pause(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  base::MutexLock lock(mu_);
  // The deadline is fixed before the loop, so an early wake does not lengthen the pause.
  while (!stopping_ && changed_.WaitUntil(mu_, deadline)) {
  }
  return stopping_;
}

bool Session::Send(std::string text) {
  base::MutexLock lock(mu_);
  if (!connected_) return false;
  outbox_.push_back(std::move(text));
  changed_.SignalAll();
  return true;
}

Status Session::Leave() {
  std::shared_ptr<ChatClient> chat;
  {
    base::MutexLock lock(mu_);
    chat = current_;
  }
  return chat->Leave();
}

void Session::Stop() {
  std::shared_ptr<ChatClient> chat;
  {
    base::MutexLock lock(mu_);
    // Set before the client is closed, so that if the close makes a call fail and Run enters Mend,
    // the first Pause returns at once instead of connecting again.
    stopping_ = true;
    chat = current_;
    changed_.SignalAll();
  }
  chat->Close();
}

void Session::Show(std::string line) {
  {
    base::MutexLock lock(mu_);
    shown_.push_back(std::move(line));
  }
  const char wake = 1;
  // A full pipe already wakes the console, which then takes every line.
  (void)!::write(wakeWrite_.get(), &wake, 1);
}

std::vector<std::string> Session::TakeShown() {
  char drain[64];
  // The pipe is drained before the lines are taken. A line added in between leaves its byte
  // behind, which costs at most one empty wake; the other order could swallow the byte of a line
  // still queued.
  while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
  }
  base::MutexLock lock(mu_);
  std::vector<std::string> lines(std::make_move_iterator(shown_.begin()),
                                 std::make_move_iterator(shown_.end()));
  shown_.clear();
  return lines;
}

}  // namespace chatrpc::client::internal
