// client: the console chat client. Usage: client <userID> [serverAddr]
// Reading order: this file, client/front_end.h, then client/chat_client.h.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/front_end.h"

namespace client = chatrpc::client;

int main(int argc, char** argv) {
  // A console or a service that went away must show up as a failed write,
  // which the layers report or ignore, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  client::FrontEnd frontEnd(
      client::Console{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const int status = frontEnd.Run(args);
  // Ends without frontEnd's destructor: the poller and the call layer's
  // reading thread are abandoned, not waited for, and a failed join leaves
  // its connection for the OS to drop. All output was written unbuffered.
  std::_Exit(status);
}
