#pragma once
// Program: one run of chat-server (or, given its name, another program such
// as redis-server, looked up on PATH) for the server's program tests, through
// the shared launcher: a directory of its own ("{dir}" in an argument), its
// output collected, every wait bounded, killed and reaped at the end.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/testutil/chat_server_process.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {

using testutil::kWait;
using testutil::ReadFile;

// binary itself when it names a path, else the first match on PATH.
inline std::string FindProgram(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return binary;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    std::string candidate(dirs.substr(0, colon));
    candidate += "/" + binary;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return binary;
}

class Program : public testutil::ChatServerProcess {
 public:
  explicit Program(std::vector<std::string> args,
                   const std::string& binary = CHAT_SERVER_BIN)
      : ChatServerProcess(FindProgram(binary), std::move(args)) {}
};

}  // namespace chatrpc::server
