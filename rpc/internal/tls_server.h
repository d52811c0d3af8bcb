#pragma once
// The serving side's TLS context: the certificate chain and key of
// TlsServerOptions, read and checked as one pair. Used by rpc/server.cc only;
// the event library's TLS types stay out of every installed header.

#include <asio/ssl/context.hpp>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "rpc/tls.h"

namespace chatrpc::rpc::internal {

// Before the path and the reason of a certificate or key that cannot be
// used: "tls certificate /etc/chat/cert.pem: No such file or directory".
inline constexpr std::string_view kTlsCertificate = "tls certificate ";
inline constexpr std::string_view kTlsKey = "tls key ";
// Options with one of the two files and not the other.
inline constexpr std::string_view kTlsNeedsBoth =
    "tls: a certificate and its key are given together";

// A context for new connections: TLS 1.2 and up, the chain and key from
// options' files, buffers released while a connection is idle. Fails with
// kTlsNeedsBoth, or kTlsCertificate/kTlsKey, the path and the reason (the
// system's words for a file that cannot be read, OpenSSL's for one that does
// not parse or does not match: "key values mismatch").
base::Result<std::shared_ptr<asio::ssl::context>> LoadServerTls(
    const TlsServerOptions& options);

}  // namespace chatrpc::rpc::internal
