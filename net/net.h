#pragma once
// net: the TCP helpers that the call layer, the chat service, the tests and
// the benchmarks share: "host:port" splitting, socket address texts, name
// resolution, dialing, listening and writing all of a buffer to a socket.
// Blocking sockets only; every function may be called from any thread.
// Failures are Status texts in the platform's words; each function names its
// fixed prefix.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace chatrpc::net {

using base::Result;
using base::Status;
using base::UniqueFd;

// Reasons behind "address <address>: " for an address that cannot be used.
inline constexpr std::string_view kMissingPort = "missing port in address";
inline constexpr std::string_view kTooManyColons = "too many colons in address";
inline constexpr std::string_view kMissingBracket = "missing ']' in address";
inline constexpr std::string_view kUnexpectedOpenBracket =
    "unexpected '[' in address";
inline constexpr std::string_view kUnexpectedCloseBracket =
    "unexpected ']' in address";
inline constexpr std::string_view kInvalidPort = "invalid port";
inline constexpr std::string_view kUnknownPort = "unknown port";
inline constexpr std::string_view kNoSuchHost = "no such host";
// The reason behind "dial tcp <endpoint>: " when a dial's time limit passed
// before a connection was made.
inline constexpr std::string_view kDialTimedOut = "i/o timeout";

struct HostPort {
  // Brackets removed. May be empty: what an empty host means is the
  // caller's to say (a client dials this machine's loopback, a listener
  // takes every IPv4 address).
  std::string host;
  std::string port;  // a number or a service name, not yet checked; may be ""
  bool operator==(const HostPort&) const = default;
};

// Splits at the last colon; a host holding colons must be in brackets.
// Failure text: "address <address>: <reason>", reason one of the constants
// above.
Result<HostPort> SplitHostPort(std::string_view address);

// An address to listen on: "host:port", "[ipv6]:port" or ":port", the port
// a decimal number from 0 (any free one) to 65535 or a service name. The
// host stays as given, brackets removed; empty means every IPv4 address.
// Failure text: SplitHostPort's, or "address <address>: invalid port" (not a
// number that fits 16 bits) or "address <address>: unknown port".
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view address);

// One socket address with its port.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  // As SockaddrText.
  std::string ToString() const;
};

// "127.0.0.1:8080", "[::1]:8080", "[fe80::1%eth0]:80"; "?" for a family
// other than IPv4 and IPv6.
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// Resolves address ("host:port") through the system's resolver, in the
// resolver's order. An empty host is this machine's loopback. Failure text
// (the reason that follows "dial tcp: "): a split failure, "address
// <address>: invalid port", "address <address>: unknown port", "lookup
// <host>: no such host", or "lookup <host>: " and the resolver's own reason.
Result<std::vector<Endpoint>> ResolveAddress(std::string_view address);

// "lookup <host>: <reason>" for a getaddrinfo result code (EAI_*); sysErrno
// is errno as left by the resolver, used for EAI_SYSTEM.
std::string LookupFailure(std::string_view host, int gaiCode, int sysErrno);

// Network "tcp" and "host:port" to a connected blocking socket: split,
// resolve, then the two-family race (the other family's first attempt starts
// 300 ms after the first family's began, or at once when that family has
// failed). timeout, when not zero, bounds the whole dial, counted from this
// call: an attempt still connecting when it passes, and every attempt not
// begun by then, fails with kDialTimedOut. Name resolution is not cut short
// (it has the resolver's own limits). Zero: no time limit beyond the
// system's own. Failure: "dial tcp: <reason>" (ResolveAddress's reasons),
// "dial tcp <endpoint>: <reason>" for the first family's first failed
// attempt ("dial tcp 192.0.2.1:8080: i/o timeout"), or "dial <network>:
// unknown network <network>".
Result<UniqueFd> Dial(
    std::string_view network, std::string_view address,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// No-delay on; keep-alive on, first probe after 15 s idle, then every 15 s,
// 9 probes. A failure to set any of these is ignored: the connection works
// without them.
void ConfigureSocket(int fd);

// A listening TCP socket on host, an IPv4 or IPv6 address literal (IPv6
// without brackets), at port (0: one the system picks). Failure text:
// "listen tcp <host>:<port>: " and "not an IPv4 address", "not an IPv6
// address" or the system's reason.
Result<UniqueFd> Listen(std::string_view host, uint16_t port);

// The socket's own address ("127.0.0.1:41000"), "?" when it has none.
std::string LocalAddress(int fd);

// "<local>-><remote>" of a connected socket, as read and write failures name
// it ("127.0.0.1:41000->127.0.0.1:8080").
std::string ConnectionText(int fd);

// Sends bytes until all have left, a send fails, or a send takes nothing.
// *written is how many left. A failure's text is the system's reason alone;
// a send that takes nothing stops early without a failure. Never raises
// SIGPIPE; retries an interrupted send.
Status WriteAll(int fd, std::string_view bytes, std::size_t* written);

}  // namespace chatrpc::net
