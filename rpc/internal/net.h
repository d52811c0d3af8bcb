#pragma once
// The network end of the call layer: splitting and resolving "host:port",
// dialing with the two-family race, the options of a connected socket, and
// the socket's read and write ends with their error texts. Connect is built
// from these; tests reach each step on its own.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "codec/codec.h"

namespace rpc::internal {

using base::Result;
using base::Status;
using base::UniqueFd;

// The other family's first attempt starts this long after the first family's
// first attempt began, unless the first family has failed before.
inline constexpr std::chrono::milliseconds kFallbackDelay{300};
// Keep-alive: first probe after this idle time, then one per interval.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};
inline constexpr std::chrono::seconds kKeepAliveInterval{15};
inline constexpr int kKeepAliveProbes = 9;

// Reasons behind "dial tcp: " for an address that cannot be used.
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

struct HostPort {
  std::string host;  // brackets removed; may be empty (this machine)
  std::string port;  // a number or a service name, not yet checked
  bool operator==(const HostPort&) const = default;
};

// Splits at the last colon; a host holding colons must be in brackets.
// Failure text: "address <address>: <reason>", reason one of the constants
// above.
Result<HostPort> SplitHostPort(std::string_view address);

// One resolved address with its port.
struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  // "127.0.0.1:8080", "[::1]:8080", "[fe80::1%eth0]:80".
  std::string ToString() const;
};

// The text of a socket address as in Endpoint::ToString.
std::string SockaddrText(const sockaddr* sa, socklen_t len);

// Resolves address ("host:port") through the system's resolver, in the
// resolver's order. An empty host is this machine. Failure text (the reason
// that follows "dial tcp: "): a split failure, "address <address>: invalid
// port", "address <address>: unknown port", "lookup <host>: no such host", or
// "lookup <host>: " and the resolver's own reason.
Result<std::vector<Endpoint>> ResolveAddress(std::string_view address);

// "lookup <host>: <reason>" for a getaddrinfo result code (EAI_*); sysErrno
// is errno as left by the resolver, used for EAI_SYSTEM.
std::string LookupFailure(std::string_view host, int gaiCode, int sysErrno);

// A one-shot signal that the dial attempts still running are abandoned: a
// winner was found. Both a condition to wait on and a descriptor to poll.
class DialCancel {
 public:
  DialCancel();
  DialCancel(const DialCancel&) = delete;
  DialCancel& operator=(const DialCancel&) = delete;

  // False when the descriptor could not be made; the race then fails.
  bool valid() const { return fd_.valid(); }
  void Cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Waits until cancelled or until deadline; true when cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Readable once cancelled.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::atomic<bool> cancelled_{false};
  base::Mutex mu_;
  base::CondVar cv_;
};

// One connection attempt: a connected blocking socket, or the failure
// "dial tcp <endpoint>: <reason>". Must return soon after cancel is raised.
// Runs on a thread of the race, concurrently with the other list's attempts.
using ConnectStep =
    std::function<Result<UniqueFd>(const Endpoint&, DialCancel& cancel)>;

// The real attempt: a TCP connect with no time limit of its own.
Result<UniqueFd> ConnectTcp(const Endpoint& endpoint, DialCancel& cancel);

// Connects to one of addresses (non-empty). Those of the first address's
// family are tried one after another; those of the other family likewise,
// starting fallbackDelay after the first began or at once when the first
// family has failed. The first connection wins; the other list is abandoned
// and a connection it completes later is closed at once. When every attempt
// fails, the failure is that of the first attempt of the first family.
// Returns only after both lists' threads have ended.
Result<UniqueFd> DialRace(const std::vector<Endpoint>& addresses,
                          const ConnectStep& step,
                          std::chrono::milliseconds fallbackDelay);

// Network "tcp" and "host:port" to a connected socket: split, resolve, race.
// Failure: "dial tcp: <reason>", "dial tcp <endpoint>: <reason>", or
// "dial <network>: unknown network <network>".
Result<UniqueFd> Dial(std::string_view network, std::string_view address,
                      const ConnectStep& step,
                      std::chrono::milliseconds fallbackDelay = kFallbackDelay);

// No-delay on; keep-alive on with kKeepAliveIdle, kKeepAliveInterval and
// kKeepAliveProbes. A failure to set any of these is ignored: the connection
// works without them.
void ConfigureSocket(int fd);

// "<local>-><remote>" of a connected socket, as read and write failures name
// it ("127.0.0.1:41000->127.0.0.1:8080").
std::string ConnectionText(int fd);

// The operating system's words for an errno value.
std::string ErrnoText(int err);

// The read end of a connection for the decoder. A failure is "read tcp
// <conn>: <reason>". Once closed is set (Close was called) the stream ends:
// the next read reports its end, and so does a read that Close interrupted.
class SocketSource : public codec::ByteSource {
 public:
  // fd and closed must outlive the source.
  SocketSource(int fd, std::string connText, const std::atomic<bool>& closed)
      : fd_(fd), connText_(std::move(connText)), closed_(closed) {}
  Status Read(char* dst, std::size_t size, std::size_t* got) override;

 private:
  const int fd_;
  const std::string connText_;
  const std::atomic<bool>& closed_;
};

// The write end of a connection as the write buffer sees it.
class RawWriter {
 public:
  virtual ~RawWriter() = default;
  // Writes a prefix of bytes and sets *written to its length. May stop short
  // without a failure; the buffer then reports kShortWrite.
  virtual Status Write(std::string_view bytes, std::size_t* written) = 0;
};

// Sends until every byte has left, a send fails ("write tcp <conn>:
// <reason>"), or a send takes nothing. Never raises SIGPIPE.
class SocketWriter : public RawWriter {
 public:
  SocketWriter(int fd, std::string connText)
      : fd_(fd), connText_(std::move(connText)) {}
  Status Write(std::string_view bytes, std::size_t* written) override;

 private:
  const int fd_;
  const std::string connText_;
};

}  // namespace rpc::internal
