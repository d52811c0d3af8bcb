#include "rpc/internal/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

namespace rpc::internal {
namespace {

using Clock = std::chrono::steady_clock;

Status AddressError(std::string_view address, std::string_view reason) {
  return Status::Error("address " + std::string(address) + ": " +
                       std::string(reason));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port in host byte order, or the failure reason.
Result<uint16_t> ResolvePort(std::string_view address,
                             const std::string& port) {
  if (AllDigits(port)) {
    // Leading zeros are fine ("0080"); the value must fit 16 bits. Stop
    // accumulating once past the range so that long inputs cannot overflow.
    uint32_t value = 0;
    for (char c : port) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) return AddressError(address, kInvalidPort);
    }
    return static_cast<uint16_t>(value);
  }
  if (port.empty()) return AddressError(address, kUnknownPort);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) !=
          0 ||
      found == nullptr) {
    return AddressError(address, kUnknownPort);
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void SetPort(Endpoint& e, uint16_t port) {
  if (e.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(port);
  } else if (e.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(port);
  }
}

Status DialFailure(const Endpoint& e, std::string_view reason) {
  return Status::Error("dial tcp " + e.ToString() + ": " + std::string(reason));
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) {
    return AddressError(address, kMissingPort);
  }
  HostPort out;
  // Where '[' and ']' may no longer appear: after the host's brackets.
  size_t noOpenFrom = 0;
  size_t noCloseFrom = 0;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return AddressError(address, kMissingBracket);
    }
    if (close + 1 == address.size()) {
      return AddressError(address, kMissingPort);
    }
    if (close + 1 != lastColon) {
      // "[::1]:80:90" has colons after the brackets; "[::1]x:80" has junk.
      return AddressError(
          address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(address.substr(1, close - 1));
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    out.host = std::string(address.substr(0, lastColon));
    if (out.host.find(':') != std::string::npos) {
      return AddressError(address, kTooManyColons);
    }
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) {
    return AddressError(address, kUnexpectedOpenBracket);
  }
  if (address.find(']', noCloseFrom) != std::string_view::npos) {
    return AddressError(address, kUnexpectedCloseBracket);
  }
  out.port = std::string(address.substr(lastColon + 1));
  return out;
}

std::string SockaddrText(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    std::string host = ip;
    if (in6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = "";
      host += '%';
      host += if_indextoname(in6->sin6_scope_id, name) != nullptr
                  ? std::string(name)
                  : std::to_string(in6->sin6_scope_id);
    }
    return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "?";
}

std::string Endpoint::ToString() const {
  return SockaddrText(reinterpret_cast<const sockaddr*>(&addr), len);
}

std::string LookupFailure(std::string_view host, int gaiCode, int sysErrno) {
  std::string reason;
  switch (gaiCode) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      reason = kNoSuchHost;
      break;
    case EAI_SYSTEM:
      reason = ErrnoText(sysErrno);
      break;
    default:
      reason = gai_strerror(gaiCode);
  }
  return "lookup " + std::string(host) + ": " + reason;
}

Result<std::vector<Endpoint>> ResolveAddress(std::string_view address) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  Result<uint16_t> port = ResolvePort(address, split->port);
  if (!port.ok()) return port.status();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // A null name asks for this machine's loopback addresses.
  const char* node = split->host.empty() ? nullptr : split->host.c_str();
  errno = 0;
  // With a null name a service is required; its value is replaced below.
  const int rc =
      getaddrinfo(node, node == nullptr ? "0" : nullptr, &hints, &list);
  if (rc != 0) {
    return Status::Error(LookupFailure(split->host, rc, errno));
  }
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Endpoint e;
    std::memcpy(&e.addr, ai->ai_addr, ai->ai_addrlen);
    e.len = ai->ai_addrlen;
    SetPort(e, *port);
    out.push_back(e);
  }
  freeaddrinfo(list);
  if (out.empty()) {
    return Status::Error(LookupFailure(split->host, EAI_NONAME, 0));
  }
  return out;
}

DialCancel::DialCancel() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void DialCancel::Cancel() {
  {
    base::MutexLock lock(mu_);
    cancelled_.store(true);
    cv_.SignalAll();
  }
  const uint64_t one = 1;
  // The counter cannot overflow from one add; a failure leaves cancelled_,
  // which every step also checks between attempts.
  (void)!write(fd_.get(), &one, sizeof one);
}

bool DialCancel::WaitUntil(Clock::time_point deadline) {
  base::MutexLock lock(mu_);
  while (!cancelled_.load()) {
    if (!cv_.WaitUntil(mu_, deadline) && !cancelled_.load()) return false;
  }
  return true;
}

Result<UniqueFd> ConnectTcp(const Endpoint& endpoint, DialCancel& cancel) {
  // Non-blocking while connecting so that an abandoned attempt can be left
  // at once instead of waiting for the system's own connect limit.
  UniqueFd fd(socket(endpoint.family(),
                     SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (!fd.valid()) return DialFailure(endpoint, ErrnoText(errno));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&endpoint.addr),
              endpoint.len) != 0) {
    if (errno != EINPROGRESS) return DialFailure(endpoint, ErrnoText(errno));
    pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {cancel.fd(), POLLIN, 0}};
    for (;;) {
      const int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return DialFailure(endpoint, ErrnoText(errno));
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) return DialFailure(endpoint, "abandoned");
    }
    int err = 0;
    socklen_t errLen = sizeof err;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) {
      err = errno;
    }
    if (err != 0) return DialFailure(endpoint, ErrnoText(err));
  }
  // Connected: reads and writes block from here on.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return DialFailure(endpoint, ErrnoText(errno));
  }
  return fd;
}

namespace {

// What the two lists of a race share.
struct RaceState {
  base::Mutex mu;
  base::CondVar changed;
  // Set by the first list that connects; stays set (even once moved from),
  // so a later connection sees it and is closed.
  std::optional<UniqueFd> winner GUARDED_BY(mu);
  bool done[2] GUARDED_BY(mu) = {false, false};
  // When the first list's first attempt began: the fallback's delay counts
  // from here, not from the moment its thread was asked to start.
  std::optional<Clock::time_point> primaryBegan GUARDED_BY(mu);
  Status failure[2] GUARDED_BY(mu);  // each list's first failure
};

void RunList(const std::vector<Endpoint>& list, int index,
             const ConnectStep& step, DialCancel& cancel, RaceState& state) {
  if (index == 0) {
    base::MutexLock lock(state.mu);
    state.primaryBegan = Clock::now();
    state.changed.SignalAll();
  }
  Status first;
  for (const Endpoint& e : list) {
    if (cancel.cancelled()) break;
    Result<UniqueFd> r = step(e, cancel);
    if (r.ok()) {
      base::MutexLock lock(state.mu);
      // A connection made after the other list won is closed here, when r
      // goes out of scope.
      if (!state.winner.has_value()) state.winner = std::move(r.value());
      state.done[index] = true;
      state.changed.SignalAll();
      return;
    }
    if (first.ok()) first = r.status();
  }
  base::MutexLock lock(state.mu);
  state.done[index] = true;
  state.failure[index] = first;
  state.changed.SignalAll();
}

}  // namespace

Result<UniqueFd> DialRace(const std::vector<Endpoint>& addresses,
                          const ConnectStep& step,
                          std::chrono::milliseconds fallbackDelay) {
  assert(!addresses.empty());
  std::vector<Endpoint> lists[2];
  for (const Endpoint& e : addresses) {
    lists[e.family() == addresses.front().family() ? 0 : 1].push_back(e);
  }

  DialCancel cancel;
  if (!cancel.valid()) return Status::Error("dial tcp: " + ErrnoText(errno));
  RaceState state;
  std::optional<UniqueFd> won;
  Status failure;
  {
    // Destroyed in reverse order: the cancel is raised, then both threads
    // are joined, before the race's state goes away.
    std::jthread threads[2];
    struct CancelOnExit {
      DialCancel& c;
      ~CancelOnExit() { c.Cancel(); }
    } cancelOnExit{cancel};

    threads[0] =
        std::jthread([&] { RunList(lists[0], 0, step, cancel, state); });

    base::MutexLock lock(state.mu);
    if (lists[1].empty()) {
      state.done[1] = true;
    } else {
      while (!state.primaryBegan.has_value()) state.changed.Wait(state.mu);
      const Clock::time_point fallbackAt = *state.primaryBegan + fallbackDelay;
      while (!state.winner.has_value() && !state.done[0] &&
             state.changed.WaitUntil(state.mu, fallbackAt)) {
      }
      if (state.winner.has_value()) {
        state.done[1] = true;  // never started
      } else {
        threads[1] =
            std::jthread([&] { RunList(lists[1], 1, step, cancel, state); });
      }
    }
    while (!state.winner.has_value() && !(state.done[0] && state.done[1])) {
      state.changed.Wait(state.mu);
    }
    if (state.winner.has_value()) {
      won.emplace(std::move(*state.winner));
    } else {
      failure = state.failure[0];
    }
  }
  if (won.has_value()) return std::move(*won);
  return failure;
}

Result<UniqueFd> Dial(std::string_view network, std::string_view address,
                      const ConnectStep& step,
                      std::chrono::milliseconds fallbackDelay) {
  if (network != "tcp") {
    return Status::Error("dial " + std::string(network) + ": unknown network " +
                         std::string(network));
  }
  Result<std::vector<Endpoint>> endpoints = ResolveAddress(address);
  if (!endpoints.ok()) return endpoints.status().Prefixed("dial tcp: ");
  return DialRace(*endpoints, step, fallbackDelay);
}

void ConfigureSocket(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  // Each option is independent; the connection works without any of them.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string ConnectionText(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLen = sizeof local;
  socklen_t remoteLen = sizeof remote;
  std::string text;
  text += getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0
              ? SockaddrText(reinterpret_cast<sockaddr*>(&local), localLen)
              : "?";
  text += "->";
  text += getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0
              ? SockaddrText(reinterpret_cast<sockaddr*>(&remote), remoteLen)
              : "?";
  return text;
}

Status SocketSource::Read(char* dst, std::size_t size, std::size_t* got) {
  *got = 0;
  if (closed_.load()) return {};
  for (;;) {
    const ssize_t n = recv(fd_, dst, size, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // A read that our own Close broke off is the end of the stream.
    if (closed_.load()) return {};
    return Status::Error("read tcp " + connText_ + ": " + ErrnoText(errno));
  }
}

Status SocketWriter::Write(std::string_view bytes, std::size_t* written) {
  *written = 0;
  while (*written < bytes.size()) {
    const ssize_t n = send(fd_, bytes.data() + *written,
                           bytes.size() - *written, MSG_NOSIGNAL);
    if (n > 0) {
      *written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {};  // nothing taken, no failure: a short write
    if (errno == EINTR) continue;
    return Status::Error("write tcp " + connText_ + ": " + ErrnoText(errno));
  }
  return {};
}

}  // namespace rpc::internal
