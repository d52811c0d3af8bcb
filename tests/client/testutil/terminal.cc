/*
 * Finds the tmux program and runs its commands one at a time as child processes, all reaching the
 * same private server through its socket path.
 */
#include "tests/client/testutil/terminal.h"

#include <unistd.h>

#include <cstdlib>

#include "tests/testutil/child_process.h"

namespace chatrpc::testutil {

std::string FindTmux() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/tmux";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::optional<std::string> Tmux::Run(std::vector<std::string> args) const {
  // The socket option goes before the command's name, where tmux expects options for the server.
  args.insert(args.begin(), {"-S", socket_});
  ChildProcess c(tmux_, args, {"TERM=xterm-256color"});
  c.CloseStdin();
  if (c.Wait() != 0) return std::nullopt;
  return c.out();
}

std::string Tmux::Screen(const std::string& session) const {
  // A failed capture reads as an empty screen, so a caller that polls can just try again.
  return Run({"capture-pane", "-p", "-t", session}).value_or("");
}

}  // namespace chatrpc::testutil
