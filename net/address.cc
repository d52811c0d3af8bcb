// Address grammar, socket address texts and name resolution.

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errno_text.h"
#include "net/net.h"

namespace chatrpc::net {
namespace {

Status AddressError(std::string_view address, std::string_view reason) {
  return Status::Error("address " + std::string(address) + ": " +
                       std::string(reason));
}

// An empty text does not count as digits, so ResolvePort answers "host:" with an unknown port
// instead of reading it as 0. Signs fail too: "+80" is looked up as a service name.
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
      // Before each step value is at most 65535, so the step gives at most 655359, which fits 32
      // bits. "65536" is refused at its last digit.
      if (value > 65535) return AddressError(address, kInvalidPort);
    }
    return static_cast<uint16_t>(value);
  }
  if (port.empty()) return AddressError(address, kUnknownPort);
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // The strings of entry live in buf, but just the port is used. A lookup error, a buffer too
  // small and an unlisted name all give the same failure.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) !=
          0 ||
      found == nullptr) {
    return AddressError(address, kUnknownPort);
  }
  // s_port is an int holding 16 bits in network order, so it is narrowed before the swap: a
  // little-endian machine sees port 80 as 20480.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void SetPort(Endpoint& e, uint16_t port) {
  if (e.family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&e.addr)->sin_port = htons(port);
  } else if (e.family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&e.addr)->sin6_port = htons(port);
  }
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view address) {
  const size_t lastColon = address.rfind(':');
  // An empty address ends here too, having no colon; address.front() below relies on that.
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
    // "[::1]" has its last colon inside the brackets. This test must come before the next one,
    // which reads address[close + 1].
    if (close + 1 == address.size()) {
      return AddressError(address, kMissingPort);
    }
    if (close + 1 != lastColon) {
      // "[::1]:80:90" has colons after the brackets; "[::1]x:80" has junk.
      return AddressError(
          address, address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    // For "[::1]:80", close is 4 and lastColon 5: the host is "::1", and stray brackets are sought
    // from 1 for '[' and from 5 for ']'.
    out.host = std::string(address.substr(1, close - 1));
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    out.host = std::string(address.substr(0, lastColon));
    // A host with colons needs brackets: "::1" would otherwise split into host ":" and port "1".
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

// The host is passed on unresolved and may be empty, as in ":7070"; port 0 is accepted as well.
Result<ListenAddress> ParseListenAddress(std::string_view address) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  Result<uint16_t> port = ResolvePort(address, split->port);
  if (!port.ok()) return port.status();
  return ListenAddress{std::move(split->host), *port};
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
    // A scope is shown by interface name, as in "[fe80::1%eth0]:80", or by number when the index
    // has no name.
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

// sysErrno matters for EAI_SYSTEM alone, where the lookup code says no more than that errno holds
// the reason.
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
      reason = base::ErrnoText(sysErrno);
      break;
    default:
      reason = gai_strerror(gaiCode);
  }
  return "lookup " + std::string(host) + ": " + reason;
}

// Success yields at least one endpoint, in getaddrinfo's order. DialRace depends on both: it
// asserts a non-empty list and tries the first entry's family first.
Result<std::vector<Endpoint>> ResolveAddress(std::string_view address) {
  Result<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return split.status();
  Result<uint16_t> port = ResolvePort(address, split->port);
  if (!port.ok()) return port.status();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a fixed socket type, getaddrinfo can list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // A null name asks for this machine's loopback addresses.
  const char* node = split->host.empty() ? nullptr : split->host.c_str();
  // Cleared so that an EAI_SYSTEM failure cannot report an errno left by an earlier call.
  errno = 0;
  // With a null name a service is required; its value is replaced below.
  const int rc =
      getaddrinfo(node, node == nullptr ? "0" : nullptr, &hints, &list);
  if (rc != 0) {
    return Status::Error(LookupFailure(split->host, rc, errno));
  }
  std::vector<Endpoint> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Keeps the families that SetPort can fill, and bounds the memcpy below by the size of the
    // storage.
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
  // The lookup succeeded but the filter dropped every entry; callers get the same text as for an
  // unknown host.
  if (out.empty()) {
    return Status::Error(LookupFailure(split->host, EAI_NONAME, 0));
  }
  return out;
}

}  // namespace chatrpc::net
