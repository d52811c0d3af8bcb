#pragma once
// Helpers for black-box tests of the client in a real terminal and against
// the real chat-server: a temporary directory, a bounded wait for a
// condition, the chat-server on a loopback port, and a private tmux server
// whose panes a test types into and reads back.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/client/testutil/child_process.h"

namespace client::testutil {

// A fresh directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls fn every 20 ms until it returns true or timeout passes.
template <class Fn>
bool Eventually(Fn fn,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (fn()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The chat-server at path, listening on listen ("127.0.0.1:0" picks a free
// port); killed and reaped at the end of scope.
class ChatServerProcess {
 public:
  explicit ChatServerProcess(const std::string& path,
                             const std::string& listen = "127.0.0.1:0");
  // Empty when the server did not start in time.
  const std::string& addr() const { return addr_; }

 private:
  TempDir dir_;
  std::string addr_;
  std::optional<ChildProcess> server_;
};

// tmux, found on PATH; empty when it is not installed.
std::string FindTmux();

// One tmux server on a private socket, killed at the end of scope.
class Tmux {
 public:
  Tmux(std::string tmux, std::string socket)
      : tmux_(std::move(tmux)), socket_(std::move(socket)) {}
  ~Tmux() { (void)Run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs one tmux command; its standard output, or nullopt if it failed.
  std::optional<std::string> Run(std::vector<std::string> args) const;
  // What the pane of session shows, one line per row.
  std::string Screen(const std::string& session = "chat") const;

 private:
  std::string tmux_, socket_;
};

}  // namespace client::testutil
