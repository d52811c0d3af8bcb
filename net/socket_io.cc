// Errno texts, the texts of a connection's ends, listening and writing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net.h"

namespace chatrpc::net {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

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
  if (!fd.valid()) return Status::Error(where + ErrnoText(errno));
  const int one = 1;
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    return Status::Error(where + ErrnoText(errno));
  }
  return fd;
}

Status WriteAll(int fd, std::string_view bytes, std::size_t* written) {
  *written = 0;
  while (*written < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + *written, bytes.size() - *written,
                           MSG_NOSIGNAL);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {};  // nothing taken, no failure: the caller decides
    if (errno == EINTR) continue;
    return Status::Error(ErrnoText(errno));
  }
  return {};
}

}  // namespace chatrpc::net
