#pragma once
// ReadSecretLine: one line of a secret (a password) from a terminal without
// echo, or from any other descriptor as it comes. Echo is restored before the
// call returns, on every path. The bytes read pass through no buffer but the
// returned string, which the caller wipes when done (WipeSecret).

#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fd_io.h"
#include "base/status.h"
#include "base/version.h"

namespace chatrpc::base {

// Overwrites secret's whole buffer (in a way the compiler may not leave
// out), which after a move may still hold a short secret's bytes, and
// empties it.
inline void WipeSecret(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.capacity());
  secret.clear();
}

// Longest line taken; a longer one is refused, not cut.
inline constexpr std::size_t kMaxSecretLine = 4096;

// Reads from in up to its first line feed (not included; one carriage
// return before it is dropped too). When in is a terminal, writes prompt to
// promptFd first, turns echo off while reading and writes the line feed the
// user's Enter did not show. Fails with "no input" when in ends before any
// byte, "line too long", or the OS's words.
inline Result<std::string> ReadSecretLine(int in, int promptFd,
                                          std::string_view prompt) {
  termios saved{};
  const bool terminal = ::isatty(in) == 1 && ::tcgetattr(in, &saved) == 0;
  if (terminal) {
    (void)WriteAll(promptFd, prompt);  // a lost prompt does not stop the read
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    (void)::tcsetattr(in, TCSAFLUSH, &quiet);  // best effort: read anyway
  }
  std::string line;
  line.reserve(kMaxSecretLine);  // never moved, so no copy is left behind
  Status failure;
  bool ended = false;
  for (;;) {
    // One byte at a time: nothing past the line is taken from in.
    char c = 0;
    Result<size_t> n = ReadSome(in, &c, 1);
    if (!n.ok()) {
      failure = n.status();
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    if (c == '\n') break;
    if (line.size() == kMaxSecretLine) {
      failure = Status::Error("line too long");
      break;
    }
    line += c;
  }
  if (terminal) (void)::tcsetattr(in, TCSAFLUSH, &saved);
  if (!failure.ok()) return failure;
  if (ended && line.empty()) return Status::Error("no input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace chatrpc::base
