/*
 * Switches a terminal to key-by-key input and turns signals into bytes that a poll loop can read.
 * SignalWatch publishes its pipe in gSignalPipe before it installs the handlers and puts the old
 * actions back before it clears it, so a caught signal finds somewhere to go.
 */
#include "client/internal/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace chatrpc::client::internal {
namespace {

constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGWINCH};

// A signal handler reaches the program only through something global; this
// descriptor is the one thing it touches, and SignalWatch owns it.
std::atomic<int> gSignalPipe{-1};

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = gSignalPipe.load();
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(sig);
    (void)!::write(fd, &b, 1);  // a full pipe already wakes the console
  }
  // The interrupted code may be about to read errno, which the write can change.
  errno = saved;
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
  // When fd is not a terminal this fails, active_ stays false and Restore does nothing.
  if (::tcgetattr(fd_, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_iflag &= ~(BRKINT | ICRNL | INLCR | IGNCR | ISTRIP | IXON);
  raw.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
  // A read waits for at least one byte, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
}

void RawMode::Restore() {
  if (!active_) return;
  (void)::tcsetattr(fd_, TCSANOW, &saved_);  // nothing better to do on failure
  active_ = false;
}

SignalWatch::SignalWatch() {
  int fds[2];
  // Without a pipe no handler is installed, and the invalid write_ makes Release do nothing.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.Reset(fds[0]);
  write_.Reset(fds[1]);
  [[maybe_unused]] const int previous = gSignalPipe.exchange(write_.get());
  assert(previous < 0);
  struct ::sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    ::sigaction(kWatched[i], &action, &saved_[i]);
  }
}

// The members close the pipe only after this body, when the handlers are already gone.
SignalWatch::~SignalWatch() { Release(); }

void SignalWatch::Release() {
  if (!write_.valid() || released_) return;
  released_ = true;
  for (size_t i = 0; i < std::size(kWatched); ++i) {
    ::sigaction(kWatched[i], &saved_[i], nullptr);
  }
  gSignalPipe.store(-1);
}

std::vector<int> SignalWatch::Take() {
  std::vector<int> signals;
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_.get(), buf, sizeof buf);
    if (n <= 0) break;
    signals.insert(signals.end(), buf, buf + n);
  }
  return signals;
}

void SignalWatch::Reraise(int sig) {
  ::signal(sig, SIG_DFL);
  // A signal blocked in this thread would stay pending after raise, so it is unblocked first.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // only if the signal's default is to go on
}

size_t TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace chatrpc::client::internal
