/*
 * Exercises the descriptor read and write helpers against real pipes, and the write loop also
 * against lambdas that return scripted counts or errors. With pipes, closing one end makes the
 * other see end of input or EPIPE. Expected failure texts come from ErrnoText, so they follow the
 * system's wording.
 */
#include "base/fd_io.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "tests/testutil/status_matchers.h"

namespace chatrpc::base {
namespace {

using ::chatrpc::testutil::Fails;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
};

TEST(WriteAll, WritesMoreThanOneWriteTakesAndCountsIt) {
  Pipe p;
  // Several times a pipe's capacity, so that the writes come back short.
  const std::string bytes(1 << 20, 'x');
  std::string got;
  // The pipe holds less than the 1 MiB written, so without a concurrent reader the blocking
  // WriteAll would never return.
  std::thread reader([&] {
    char buf[8192];
    for (;;) {
      Result<size_t> n = ReadSome(p.read.get(), buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      got.append(buf, *n);
    }
  });
  size_t written = 0;
  EXPECT_EQ(WriteAll(p.write.get(), bytes, &written), Status());
  EXPECT_EQ(written, bytes.size());
  // The reader leaves its loop at end of input, which needs the write end closed; joining first
  // would hang.
  p.write.Reset();
  reader.join();
  EXPECT_EQ(got, bytes);
}

TEST(WriteAll, FailureIsInTheOsWordsAndCountsWhatLeft) {
  // By default SIGPIPE would kill the test process before write could return EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.read.Reset();
  // Starts nonzero, so the zero expected below shows that the count is set on failure too.
  size_t written = 99;
  EXPECT_THAT(WriteAll(p.write.get(), "abc", &written),
              Fails(ErrnoText(EPIPE)));
  EXPECT_EQ(written, 0u);
  EXPECT_THAT(WriteAll(-1, "abc"), Fails(ErrnoText(EBADF)));
}

TEST(WriteAllWith, StopsWithoutFailureWhenAWriteTakesNothing) {
  int calls = 0;
  size_t written = 0;
  const Status s = WriteAllWith("abcdef", &written, [&](const char*, size_t) {
    // Takes 2 of the 6 bytes, then 0: the loop ends after two calls with written at 2.
    return static_cast<ssize_t>(++calls == 1 ? 2 : 0);
  });
  EXPECT_EQ(s, Status());
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(calls, 2);
}

TEST(WriteAllWith, AnInterruptedWriteIsMadeAgain) {
  std::string out;
  int calls = 0;
  const Status s = WriteAllWith("abc", nullptr, [&](const char* d, size_t n) {
    if (++calls == 1) {
      errno = EINTR;
      return static_cast<ssize_t>(-1);
    }
    out.append(d, n);
    return static_cast<ssize_t>(n);
  });
  EXPECT_EQ(s, Status());
  EXPECT_EQ(out, "abc");
}

TEST(ReadSome, EndOfInputIsZeroAndFailureIsInTheOsWords) {
  Pipe p;
  ASSERT_EQ(::write(p.write.get(), "hi", 2), 2);
  p.write.Reset();
  char buf[8];
  Result<size_t> n = ReadSome(p.read.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  n = ReadSome(p.read.get(), buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_THAT(ReadSome(-1, buf, sizeof buf), Fails(ErrnoText(EBADF)));
}

// A handler must be installed: an ignored signal would not interrupt the read, and SIGUSR1's
// default action ends the process.
void NoteSignal(int) {}

TEST(ReadSome, ASignalDuringTheReadIsNotAFailure) {
  // Without SA_RESTART, a signal makes a blocked read(2) fail with EINTR.
  struct sigaction action {};
  struct sigaction saved {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &saved), 0);
  Pipe p;
  Result<size_t> got = Status::Error("not read");
  char buf[8];
  std::atomic<bool> started{false};
  std::thread reader([&] {
    started = true;
    got = ReadSome(p.read.get(), buf, sizeof buf);
  });
  while (!started) std::this_thread::yield();
  // The flag is set just before the read, so one signal could come too early; five, 10 ms apart,
  // make a hit during the blocked read likely.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::pthread_kill(reader.native_handle(), SIGUSR1);
  }
  ASSERT_EQ(::write(p.write.get(), "x", 1), 1);
  reader.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_TRUE(got.ok()) << got.status().text();
  EXPECT_EQ(std::string(buf, *got), "x");
}

}  // namespace
}  // namespace chatrpc::base
