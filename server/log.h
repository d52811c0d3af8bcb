#pragma once
// Log lines of the chat service: one line per event, each written to standard
// error in one write, behind the local date and time ("2025/01/15 09:30:00 ").

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace chatrpc::server {

// Receives one log line without its time or line feed. Empty: no logging.
// Called from the event loop's thread only.
using LogSink = std::function<void(std::string_view)>;

// How much a line matters, for a reader that sorts lines by it.
enum class LogPriority { kError, kInfo };

// A sink that writes "<local date and time> <line>\n" to standard error.
// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode, as the service manager sets it), each line starts with
// its syslog priority, "<3>" for kError and "<6>" for kInfo, which the
// journal keeps as the line's priority and takes off its text. Whether it
// is the journal is decided here, once.
LogSink StderrLog(LogPriority priority = LogPriority::kInfo);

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
