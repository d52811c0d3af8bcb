#include "rpc/internal/tls_server.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/errno_text.h"
#include "net/net.h"

namespace chatrpc::rpc::internal {
namespace {

// The whole file, or the system's words for why it cannot be read.
base::Result<std::string> ReadWhole(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return base::Status::Error(base::ErrnoText(errno));
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return base::Status::Error(base::ErrnoText(err));
  return text;
}

}  // namespace

base::Result<std::shared_ptr<asio::ssl::context>> LoadServerTls(
    const TlsServerOptions& options) {
  using base::Status;
  if (options.certFile.empty() || options.keyFile.empty()) {
    return Status::Error(std::string(kTlsNeedsBoth));
  }
  const std::string certWhere =
      std::string(kTlsCertificate) + options.certFile + ": ";
  const std::string keyWhere = std::string(kTlsKey) + options.keyFile + ": ";
  base::Result<std::string> cert = ReadWhole(options.certFile);
  if (!cert.ok()) return cert.status().Prefixed(certWhere);
  base::Result<std::string> key = ReadWhole(options.keyFile);
  if (!key.ok()) return key.status().Prefixed(keyWhere);

  auto ctx =
      std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // A peer that closes without a closing alert ends its stream as in clear
  // text; renegotiation would let a peer make us work for nothing; no
  // client of ours resumes sessions, so no tickets are sent.
  SSL_CTX_set_options(native,
                      SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(native, 0);
  // Thousands of mostly idle connections: OpenSSL's record buffers are
  // given back between reads and writes.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);

  asio::error_code ec;
  ctx->use_certificate_chain(asio::buffer(*cert), ec);
  if (ec) return Status::Error(certWhere + ec.message());
  ctx->use_private_key(asio::buffer(*key), asio::ssl::context::pem, ec);
  // A key that is not the certificate's fails here too.
  if (ec) return Status::Error(keyWhere + ec.message());
  return ctx;
}

}  // namespace chatrpc::rpc::internal
