#pragma once
// A private tmux server for black-box tests of the client in a real
// terminal: a test types into its panes and reads them back.

#include <optional>
#include <string>
#include <vector>

namespace chatrpc::testutil {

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

}  // namespace chatrpc::testutil
