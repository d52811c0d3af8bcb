// client: the console chat client. Usage: client <userID> [serverAddr]
// Reading order: this file, client/front_end.h, then client/chat_client.h.
//
// --help, -h and --version as the first argument are answered here, without
// connecting; any other first argument, even one that starts with '-', is
// the user ID.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "client/front_end.h"
#include "client/internal/console.h"

namespace client = chatrpc::client;

namespace {

// What --help prints after the usage line: the arguments, then everything
// else the client reads. One entry per line, so that a new option or
// variable is one more entry.
constexpr std::string_view kHelpBody =
    "\n"
    "Joins the chat as userID, shows its history, then sends each typed line;\n"
    "'quit' leaves the chat, the end of input (Ctrl-D) ends without leaving.\n"
    "\n"
    "  userID       the name shown with your messages, taken as given (also\n"
    "               when it starts with '-')\n"
    "  serverAddr   the chat service as host:port or [ipv6]:port\n"
    "               (default localhost:8080); tls://host:port speaks TLS,\n"
    "               checking the service's certificate and host name\n"
    "  -h, --help   print this text and exit (as the first argument only)\n"
    "  --version    print the version and exit (as the first argument only)\n"
    "\n"
    "Environment:\n"
    "  CHAT_CA_FILE a PEM file of certificates to trust for tls://, beside\n"
    "               the system's store (for a self-signed service)\n"
    "  CHAT_PASSWORD_FILE  a file whose first line is the password, for a\n"
    "               service that keeps accounts (else it is asked for at a\n"
    "               terminal)\n"
    "  CHAT_PLAIN   when not empty, print plain lines even at a terminal\n"
    "  TERM         'dumb' also gives plain lines\n"
    "\n"
    "Exit status: 0 after quit or the end of input, 1 after a usage error, a\n"
    "failed connection or join, or unreadable input.\n";

void Print(std::string_view text) {
  client::internal::Print(STDOUT_FILENO, text);
}

}  // namespace

int main(int argc, char** argv) {
  // A console or a service that went away must show up as a failed write,
  // which the layers report or ignore, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    Print(std::string(client::internal::kUsage) + std::string(kHelpBody));
    return 0;
  }
  if (!args.empty() && args[0] == "--version") {
    // CHATRPC_PROGRAM_VERSION comes from the build: the project's version,
    // and the commit when built from a checkout.
    Print("client " CHATRPC_PROGRAM_VERSION "\n");
    return 0;
  }
  client::FrontEnd frontEnd(
      client::Console{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
  const int status = frontEnd.Run(args);
  // Ends without frontEnd's destructor: the poller and the call layer's
  // reading thread are abandoned, not waited for, and a failed join leaves
  // its connection for the OS to drop. All output was written unbuffered.
  std::_Exit(status);
}
