#pragma once
// TLS for both ends of a connection: what a caller trusts and checks
// (TlsClientOptions, for RpcClient::Connect) and what a service presents
// (TlsServerOptions, in ServerOptions). Plain values; the files they name are
// read when a connection is dialled (the caller's CA file) or when the server
// listens and reloads (its certificate and key), never in between. TLS 1.2
// is the oldest version either end speaks.

#include <chrono>
#include <string>
#include <string_view>

#include "base/version.h"

namespace chatrpc::rpc {

// Before a failure to set up TLS on the calling side: a CA file that cannot
// be read, or a failed handshake or check ("tls handshake <addr>: certificate
// verify failed: self-signed certificate").
inline constexpr std::string_view kTlsHandshake = "tls handshake ";

struct TlsClientOptions {
  // A PEM file of certificates trusted in addition to the system's store
  // (a self-signed deployment's own); empty: the system's store alone.
  std::string caFile;
  // The name the certificate must carry, also sent as the server name (SNI)
  // unless it is an IP address, which is then checked against the
  // certificate's addresses instead. Empty: the host of the dialled address
  // ("localhost" for an empty host).
  std::string serverName;
  // Whether the certificate chain and name are checked. Turning it off
  // leaves the connection open to anyone on the path; a caller must say so
  // with `.verify = TlsVerify::kOffInsecure`.
  enum class Verify { kOn, kOffInsecure };
  Verify verify = Verify::kOn;
  // The whole handshake, from the first byte out to the checked
  // certificate, must end within this.
  std::chrono::milliseconds handshakeTimeout{10000};
};
using TlsVerify = TlsClientOptions::Verify;

struct TlsServerOptions {
  // PEM files: the certificate (its chain may follow it in the same file)
  // and its private key. Both empty: the listener speaks clear text.
  std::string certFile;
  std::string keyFile;
  // A connection that has not finished its handshake within this is closed.
  std::chrono::milliseconds handshakeTimeout{10000};

  bool enabled() const { return !certFile.empty() || !keyFile.empty(); }
};

}  // namespace chatrpc::rpc
