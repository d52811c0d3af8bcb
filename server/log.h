#pragma once
// Log lines of the chat service: one line per event, behind the local date
// and time ("2025/01/15 09:30:00 "), written to standard error by a thread of
// their own so that a slow or vanished reader never holds up the service.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/mutex.h"

namespace chatrpc::server {

// Receives one log line without its time or line feed. Empty: no logging.
using LogSink = std::function<void(std::string_view)>;

// How much a line matters, for a reader that sorts lines by it.
enum class LogPriority { kError, kInfo };

// Lines a LogWriter holds for a slow reader before it drops new ones.
inline constexpr std::size_t kLogQueueLines = 4096;
// How long a LogWriter being destroyed goes on writing what it holds.
inline constexpr std::chrono::milliseconds kLogDrainTime{2000};

// LogWriter: a bounded queue of lines and the thread that writes them, each
// "<local date and time> <line>\n" in one write of its own, to a descriptor
// it does not own (standard error by default). A line that finds the queue
// full is dropped and counted; once the queue has drained, the writer says
// "N log lines dropped". A write waits for the descriptor in poll() and never
// offers a pipe more than it takes in one go, so the writer's thread never
// blocks beyond its own deadline; a failed write (a reader gone: SIGPIPE must
// be ignored) loses that line and nothing else.
//
// When the descriptor is the journal's stream (JOURNAL_STREAM names its
// device and inode, as the service manager sets it), each line starts with
// its syslog priority, "<3>" for kError and "<6>" for kInfo, which the
// journal keeps as the line's priority and takes off its text.
//
// Threads: Sink's sinks and dropped() from any thread. Owns its thread; the
// destructor writes what is queued for at most kLogDrainTime, then joins it.
// The sinks refer to the writer and must not be called once it is gone.
class LogWriter {
 public:
  explicit LogWriter(int fd = 2, std::size_t capacity = kLogQueueLines);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // A sink that queues its lines with priority's journal prefix (decided
  // here, once).
  LogSink Sink(LogPriority priority = LogPriority::kInfo);
  // Lines dropped so far because the queue was full.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Line {
    std::string_view prefix;  // a static journal prefix, or empty
    std::time_t when;
    std::string text;
  };
  void Push(std::string_view prefix, std::string_view text);
  void Run();
  // Writes one whole line, waiting for the descriptor; false once the
  // writer is stopping and its drain time is over.
  bool Write(std::string_view bytes);
  bool DrainTimeOver();

  const int fd_;
  const std::size_t capacity_;
  const bool journal_;
  std::atomic<uint64_t> dropped_{0};
  base::Mutex mu_;  // bookkeeping only: nobody writes while holding it
  base::CondVar queued_;
  std::deque<Line> queue_ CHATRPC_GUARDED_BY(mu_);
  // Drops not yet reported by a "log lines dropped" line.
  uint64_t unreported_ CHATRPC_GUARDED_BY(mu_) = 0;
  bool stopping_ CHATRPC_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point stopBy_ CHATRPC_GUARDED_BY(mu_);
  std::thread thread_;  // last: starts once everything above is built
};

// Bytes a log line gives a peer's text (between its quotes); the rest is
// counted.
inline constexpr std::size_t kMaxLoggedText = 200;

// Text from a peer made safe for a log line: double quotes around it, and
// control bytes, quotes and backslashes written as \xNN, so that no peer can
// end a line or forge one. A text whose shown form is longer than
// kMaxLoggedText bytes is cut there and followed by "...(N bytes)", N the
// text's whole length.
std::string Printable(std::string_view text);

}  // namespace chatrpc::server
