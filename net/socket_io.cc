// The texts of a connection's ends, listening and writing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errno_text.h"
#include "base/fd_io.h"
#include "net/net.h"

namespace chatrpc::net {

// The storage fits either family; getsockname sets len to the size it filled in, which
// SockaddrText then takes.
std::string LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return "?";
  }
  return SockaddrText(reinterpret_cast<sockaddr*>(&local), len);
}

std::string ConnectionText(int fd) {
  sockaddr_storage remote{};
  socklen_t remoteLen = sizeof remote;
  std::string text = LocalAddress(fd);
  text += "->";
  text += getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0
              ? SockaddrText(reinterpret_cast<sockaddr*>(&remote), remoteLen)
              : "?";
  return text;
}

Result<UniqueFd> Listen(std::string_view host, uint16_t port) {
  const std::string hostText(host);
  const std::string where =
      "listen tcp " + hostText + ":" + std::to_string(port) + ": ";
  sockaddr_storage ss{};
  socklen_t len = 0;
  // An IPv4 literal has no colon, so one colon settles the family: "::1" goes to IPv6. "localhost"
  // and an empty host go to IPv4, where inet_pton refuses them; no name is looked up here.
  const bool v6 = hostText.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, hostText.c_str(), &a->sin6_addr) != 1) {
      return Status::Error(where + "not an IPv6 address");
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, hostText.c_str(), &a->sin_addr) != 1) {
      return Status::Error(where + "not an IPv4 address");
    }
    len = sizeof *a;
  }
  UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Status::Error(where + base::ErrnoText(errno));
  // Must be set before bind, so that a restarted listener can take a port whose old connections
  // are still in TIME_WAIT.
  const int one = 1;
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // listen runs only if bind succeeded, so errno belongs to the call that failed. It is read
  // before fd's destructor closes the socket.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return Status::Error(where + base::ErrnoText(errno));
  }
  return fd;
}

Status WriteAll(int fd, std::string_view bytes, std::size_t* written) {
  return base::WriteAllWith(bytes, written,
                            [fd](const char* data, size_t size) {
                              // With the flag, a closed peer gives EPIPE as an ordinary failed
                              // send instead of a signal that would by default end the process.
                              return send(fd, data, size, MSG_NOSIGNAL);
                            });
}

}  // namespace chatrpc::net
