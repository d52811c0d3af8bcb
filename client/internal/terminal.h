#pragma once
// The terminal under the interactive console: raw mode for the input line,
// restored on every way out; the signals that end the program or resize the
// terminal, turned into bytes on a pipe that the console's poll loop reads;
// the terminal's width.

#include <signal.h>
#include <termios.h>

#include <vector>

#include "base/unique_fd.h"

namespace chatrpc::client::internal {

// Puts the terminal on fd in raw input mode for its lifetime: keys arrive
// one by one without echo, and Ctrl-C, Ctrl-D, Ctrl-Z and flow control come
// as bytes. Output processing stays as it was. The settings found at the
// start are put back by Restore and by the destructor, whichever comes first.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode() { Restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool active() const { return active_; }
  void Restore();

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// For its lifetime, SIGINT, SIGTERM, SIGHUP and SIGWINCH are caught and
// written, one byte each, to a pipe. One at a time per process.
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  int fd() const { return read_.get(); }
  // The signals caught since the last call, in order.
  std::vector<int> Take();
  // Puts back the actions the watch replaced, before its end: from then on
  // a signal acts as if nobody watched (a second Ctrl-C ends the program).
  void Release();
  // Ends the process by sig as if it had never been caught. The caller has
  // put the terminal back first.
  [[noreturn]] static void Reraise(int sig);

 private:
  base::UniqueFd read_, write_;
  struct ::sigaction saved_[4];
  bool released_ = false;
};

// Columns of the terminal on fd; 80 when it does not say.
size_t TerminalWidth(int fd);

}  // namespace chatrpc::client::internal
