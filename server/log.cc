#include "server/log.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace chatrpc::server {

namespace {

// JOURNAL_STREAM is "<device>:<inode>" of the stream the service manager
// connected to the journal. A child whose standard error was redirected
// inherits the variable too, so both numbers must match the descriptor.
bool IsJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

// How long one poll() waits before the writer looks at its deadline again.
constexpr int kPollSliceMs = 100;

}  // namespace

LogWriter::LogWriter(int fd, std::size_t capacity)
    : fd_(fd),
      capacity_(capacity),
      journal_(IsJournal(fd)),
      thread_([this] { Run(); }) {}

LogWriter::~LogWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    stopBy_ = std::chrono::steady_clock::now() + kLogDrainTime;
  }
  queued_.SignalAll();
  thread_.join();
}

LogSink LogWriter::Sink(LogPriority priority) {
  std::string_view prefix;
  if (journal_) prefix = priority == LogPriority::kError ? "<3>" : "<6>";
  return [this, prefix](std::string_view line) { Push(prefix, line); };
}

void LogWriter::Push(std::string_view prefix, std::string_view text) {
  {
    base::MutexLock lock(mu_);
    if (queue_.size() >= capacity_) {
      ++unreported_;
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(Line{prefix, std::time(nullptr), std::string(text)});
  }
  queued_.Signal();
}

void LogWriter::Run() {
  for (;;) {
    Line line;
    std::string dropNotice;
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && unreported_ == 0 && !stopping_) {
        queued_.Wait(mu_);
      }
      if (!queue_.empty()) {
        line = std::move(queue_.front());
        queue_.pop_front();
      } else if (unreported_ > 0) {
        // Said only once the queue is empty, so that it follows every line
        // that was kept and counts every line lost up to then.
        line.when = std::time(nullptr);
        line.prefix = journal_ ? "<6>" : "";
        line.text = std::to_string(unreported_) + " log lines dropped";
        unreported_ = 0;
      } else {
        return;  // stopping, and nothing left
      }
    }
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&line.when, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    std::string text(line.prefix);
    text += stamp;
    text.append(line.text);
    text += '\n';
    if (!Write(text)) return;
  }
}

bool LogWriter::DrainTimeOver() {
  base::MutexLock lock(mu_);
  return stopping_ && std::chrono::steady_clock::now() >= stopBy_;
}

bool LogWriter::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return true;  // not pollable: give up
    if (ready <= 0) {
      if (DrainTimeOver()) return false;
      continue;
    }
    // A pipe that polls writable takes PIPE_BUF bytes without blocking.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t n = ::write(fd_, bytes.data(), chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A failed write has nowhere to be reported: the line is lost.
    if (n <= 0) return true;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Printable(std::string_view text) {
  std::string out = "\"";
  std::size_t shown = 0;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool escaped = b < 0x20 || b == 0x7f || c == '"' || c == '\\';
    // Cut where the shown form would pass the bound, so that a text of
    // control bytes (four shown bytes each) is no longer than another.
    if (out.size() - 1 + (escaped ? 4 : 1) > kMaxLoggedText) break;
    ++shown;
    if (escaped) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  if (shown < text.size()) {
    out.append("...(").append(std::to_string(text.size())).append(" bytes)");
  }
  return out;
}

}  // namespace chatrpc::server
