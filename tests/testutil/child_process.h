#pragma once
// ChildProcess: runs a program with pipes on its standard input, output and
// error, collects what it writes, and waits for it with a bound: a child that
// hangs becomes a failed wait and is killed, never a hung test.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace chatrpc::testutil {

class ChildProcess {
 public:
  // Starts path with args (after argv[0]) and the test's environment plus
  // env ("NAME=value" entries, replacing same-named ones). stdinFd, when
  // given, becomes the child's standard input instead of a pipe; stderrFd
  // its standard error (err() then stays empty).
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, int stdinFd = -1,
               int stderrFd = -1);
  // Kills the child if it still runs and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes to the child's standard input; false once the child stopped
  // reading it (a child may end before it read everything).
  bool Write(std::string_view bytes);
  void CloseStdin() { stdin_.Reset(); }

  // Waits until standard output holds text at or after byte `from`; false on
  // timeout.
  bool WaitForOutput(
      std::string_view text, size_t from = 0,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends sig to the child, if it still runs.
  void Signal(int sig);
  // The exit status, 128 + the signal's number for a child ended by a
  // signal, or none if the child did not end within timeout (it is then
  // killed and the test fails). Also waits for its output to end.
  std::optional<int> Wait(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::string out() const;
  std::string err() const;

 private:
  void Collect(int outFd, int errFd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool reaped_ = false;
  base::UniqueFd stdin_;
  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::string out_ CHATRPC_GUARDED_BY(mu_);
  std::string err_ CHATRPC_GUARDED_BY(mu_);
  bool outputEnded_ CHATRPC_GUARDED_BY(mu_) = false;
  std::jthread collector_;
};

}  // namespace chatrpc::testutil
