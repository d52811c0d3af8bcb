#pragma once
// The command line of chat-server.

#include <string>
#include <string_view>

#include "base/status.h"
#include "server/chat_server.h"

namespace server {

inline constexpr std::string_view kUsage =
    "Usage: chat-server [options]\n"
    "\n"
    "A chat service for the console chat client. Logs one line per "
    "connection,\n"
    "join, leave, refusal and error on standard error; stops on SIGINT or\n"
    "SIGTERM with status 0.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT     address to listen on (default 127.0.0.1:8080);\n"
    "                         [IPV6]:PORT for IPv6, :PORT for every IPv4\n"
    "                         address, port 0 for any free port\n"
    "  --port-file PATH       once listening, write the bound address\n"
    "                         (e.g. 127.0.0.1:41234) and a line feed to PATH;\n"
    "                         with port 0 this tells others the port. The\n"
    "                         first log line also names the address.\n"
    "  --history N            messages kept and sent on join (default 100,\n"
    "                         at most 10000)\n"
    "  --max-connections N    connections served at once (default 4096)\n"
    "  --utc                  stamp messages in UTC (default: the service's\n"
    "                         local time offset)\n"
    "  --quiet                log nothing but a failure to start\n"
    "  -h, --help             print this text and exit\n"
    "\n"
    "Exit status: 0 after a signal or --help, 1 when the service cannot start\n"
    "(the address is taken, say), 2 for a bad command line.\n";

struct CommandLine {
  ServerOptions server;
  std::string portFile;  // empty: none
  bool quiet = false;
  bool help = false;
};

// Options as "--name value" or "--name=value". Fails with a text naming the
// argument at fault.
base::Result<CommandLine> ParseCommandLine(int argc, const char* const* argv);

}  // namespace server
