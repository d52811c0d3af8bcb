/*
 * Runs a child through fork and execve and gathers its output on a thread, so that a child filling
 * its pipes does not block. The constructor sets up pipes, child and collector thread; the
 * collector appends to the output strings under the mutex and signals the condition that the
 * waiting methods sleep on. The process is reaped either in Wait or in the destructor, and a flag
 * records it so that a reaped pid is not signalled or waited for again. That flag and the pid have
 * no lock, so Signal, Wait and destruction must not overlap across threads.
 */
#include "tests/testutil/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace chatrpc::testutil {

ChildProcess::ChildProcess(const std::string& path,
                           const std::vector<std::string>& args,
                           const std::vector<std::string>& env, int stdinFd,
                           int stderrFd) {
  // A child that ends before reading all its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], errp[2];
  // Close-on-exec keeps the spare pipe ends out of the new program. If it inherited the write end
  // of its own input, it would not see that input end. The copies dup2 makes do not carry the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(errp, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // The parent's copies of the write ends close when the constructor returns; while they were
  // open, the collector could not see the end of output.
  base::UniqueFd inR(in[0]), inW(in[1]), outR(out[0]), outW(out[1]),
      errR(errp[0]), errW(errp[1]);

  // Everything the child needs is built before fork: after it, the child may
  // only call async-signal-safe functions.
  std::vector<std::string> argStrings = {path};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its equals sign, so an entry PATH=/bin is replaced by PATH=/x but not by
    // PATHS=/x.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& mine : env) replaced |= mine.starts_with(name);
    if (!replaced) envStrings.emplace_back(entry);
  }
  envStrings.insert(envStrings.end(), env.begin(), env.end());
  // These arrays point into the strings above, which must not change from here on; execve needs
  // the closing null.
  std::vector<char*> argv, envp;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const int childIn = stdinFd >= 0 ? stdinFd : inR.get();
  const int childErr = stderrFd >= 0 ? stderrFd : errW.get();

  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    // The child starts with SIGPIPE as a shell would give it, not ignored as
    // this process has it: whether a program ignores it is under test.
    ::signal(SIGPIPE, SIG_DFL);
    // Failures from here on reach the parent only as exit status 126 or 127, since started() is
    // already true. _exit is used because exit would run the parent's handlers and flush its
    // buffers a second time.
    if (::dup2(childIn, 0) < 0 || ::dup2(outW.get(), 1) < 0 ||
        ::dup2(childErr, 2) < 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  stdin_ = std::move(inW);
  // The thread owns the read ends. Its member is declared last, so it is joined before the mutex
  // and strings it uses are destroyed.
  collector_ = std::jthread([this, o = std::move(outR), e = std::move(errR)] {
    Collect(o.get(), e.get());
  });
}

ChildProcess::~ChildProcess() {
  // The kill must come before the collector is joined, which happens after this body: a child
  // still running would keep the pipes open.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Closed before that join, so a process that inherited the input sees it end.
  stdin_.Reset();
}

bool ChildProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!stdin_.valid()) return false;
    ssize_t n = ::write(stdin_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // With SIGPIPE ignored, a vanished reader shows up here as a failed write.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::Collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      // poll skips negative descriptors, so an ended stream can keep its slot.
      if (p.fd < 0 || p.revents == 0) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        p.fd = -1;
        --open;
        continue;
      }
      // Locked only to append, so a silent child does not hold up out() or err().
      base::MutexLock lock(mu_);
      (p.fd == outFd ? out_ : err_).append(buf, static_cast<size_t>(n));
      changed_.SignalAll();
    }
  }
  base::MutexLock lock(mu_);
  outputEnded_ = true;
  changed_.SignalAll();
}

bool ChildProcess::WaitForOutput(std::string_view text, size_t from,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  for (;;) {
    // The text is looked for before the end or the deadline is checked, so output that came last
    // still counts.
    if (out_.size() >= from && out_.find(text, from) != std::string::npos)
      return true;
    if (outputEnded_ || std::chrono::steady_clock::now() >= deadline)
      return false;
    (void)changed_.WaitUntil(mu_, deadline);  // re-checked above
  }
}

void ChildProcess::Signal(int sig) {
  // With pid_ at -1, kill would signal every process it may reach.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  if (!reaped_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool ended = true;
    for (;;) {
      // waitpid has no timeout, hence the polling; it comes before the deadline check, so a zero
      // timeout still looks once.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "child did not end in time; killed";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        // Leaves status_ empty, so our own SIGKILL is not reported as 128 + 9 = 137.
        ended = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    reaped_ = true;
    if (ended) {
      status_ =
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The child is gone, so its pipes end unless it passed them on.
    const auto outputDeadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    base::MutexLock lock(mu_);
    while (!outputEnded_ && std::chrono::steady_clock::now() < outputDeadline) {
      (void)changed_.WaitUntil(mu_, outputDeadline);
    }
  }
  return status_;
}

std::string ChildProcess::out() const {
  // The collector may be appending, so the copy is made under the lock.
  base::MutexLock lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  base::MutexLock lock(mu_);
  return err_;
}

}  // namespace chatrpc::testutil
