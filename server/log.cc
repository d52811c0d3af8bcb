#include "server/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace chatrpc::server {

namespace {

// JOURNAL_STREAM is "<device>:<inode>" of the stream the service manager
// connected to the journal. A child whose standard error was redirected
// inherits the variable too, so both numbers must match the descriptor.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) {
    return false;
  }
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device &&
         st.st_ino == inode;
}

}  // namespace

LogSink StderrLog(LogPriority priority) {
  std::string_view prefix;
  if (StderrIsJournal()) {
    prefix = priority == LogPriority::kError ? "<3>" : "<6>";
  }
  return [prefix](std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    std::string text(prefix);
    text += stamp;
    text.append(line);
    text += '\n';
    // One write, so lines of concurrent writers never mix; a failed log
    // write has nowhere to be reported.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  };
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
