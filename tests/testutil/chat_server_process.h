#pragma once
// ChatServerProcess: one run of the real chat-server for tests that need the
// service itself, with a directory of its own, its standard output and
// error collected, and every wait bounded; killed and reaped at the end of
// scope.

#include <optional>
#include <string>
#include <vector>

#include "tests/testutil/child_process.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::testutil {

class ChatServerProcess {
 public:
  // Starts the chat-server at path with args; "{dir}" in an argument stands
  // for the run's own directory. stderrFd, when given, becomes the server's
  // standard error (Err() then stays empty).
  ChatServerProcess(const std::string& path, std::vector<std::string> args,
                    int stderrFd = -1);

  // The arguments of a quiet server on listen ("127.0.0.1:0" picks a free
  // port) that writes its address to PortFile().
  static std::vector<std::string> Serving(
      const std::string& listen = "127.0.0.1:0");

  bool started() const { return server_->started(); }
  pid_t pid() const { return server_->pid(); }
  const std::string& dir() const { return dir_.path(); }
  // The file that "--port-file {dir}/port" names.
  std::string PortFile() const { return dir_.path() + "/port"; }
  // The address from the port file once it is there; empty when it was not
  // within kWait.
  std::string Address();

  void Signal(int sig) { server_->Signal(sig); }
  // The exit status (128 + the signal's number for a signal), or none when
  // the server had not ended within kWait (it is then killed).
  std::optional<int> Wait() { return server_->Wait(); }
  std::string Out() const { return server_->out(); }
  std::string Err() const { return server_->err(); }

 private:
  TempDir dir_;
  std::optional<ChildProcess> server_;
};

}  // namespace chatrpc::testutil
