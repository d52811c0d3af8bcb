#pragma once
// FullBacklog: a listener on 127.0.0.1 that nobody accepts from, with a
// backlog of zero filled by connections of its own, so that the next
// connection to it hangs in its handshake: the system drops a SYN for a full
// accept queue (SYN cookies do not help there), and the connecting side
// retries for the system's own limit, about two minutes. Needs no network
// beyond loopback. Whether a system holds a connect back like this is seen,
// not assumed: hangs() says whether a filler itself was held back.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "net/net.h"

namespace chatrpc::testutil {

class FullBacklog {
 public:
  FullBacklog() {
    listener_.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener_.valid() ||
        bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_.get(), 0) != 0) {
      return;
    }
    address_ = net::LocalAddress(listener_.get());
    socklen_t len = sizeof a;
    (void)getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // A few fillers: the queue holds one or two, depending on the system.
    for (int i = 0; i < kMaxFillers && !hangs_; ++i) {
      base::UniqueFd fd(
          socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd.valid()) return;
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) return;
        pollfd p{fd.get(), POLLOUT, 0};
        hangs_ = poll(&p, 1, kFillerWaitMs) == 0;
      }
      fillers_.push_back(std::move(fd));
    }
  }

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }
  // True when the last filler's connect was still held back after 200 ms:
  // a further connect hangs too.
  bool hangs() const { return hangs_; }

 private:
  static constexpr int kMaxFillers = 8;
  static constexpr int kFillerWaitMs = 200;

  base::UniqueFd listener_;
  std::string address_;
  std::vector<base::UniqueFd> fillers_;
  bool hangs_ = false;
};

}  // namespace chatrpc::testutil
