#include "tests/testutil/chat_server_process.h"

#include "tests/testutil/eventually.h"

namespace chatrpc::testutil {

ChatServerProcess::ChatServerProcess(const std::string& path,
                                     std::vector<std::string> args,
                                     int stderrFd) {
  for (std::string& a : args) {
    if (std::size_t at = a.find("{dir}"); at != std::string::npos) {
      a.replace(at, 5, dir_.path());
    }
  }
  server_.emplace(path, args, std::vector<std::string>{}, -1, stderrFd);
}

std::vector<std::string> ChatServerProcess::Serving(const std::string& listen) {
  return {"--listen", listen, "--port-file", "{dir}/port", "--quiet"};
}

std::string ChatServerProcess::Address() {
  std::string address;
  // The server writes the address, then a line feed: a text without the
  // line feed may still be growing.
  const bool written = Eventually(
      [&] {
        address = ReadFile(PortFile());
        return !address.empty() && address.back() == '\n';
      },
      kWait);
  if (!written) return "";
  address.pop_back();
  return address;
}

}  // namespace chatrpc::testutil
