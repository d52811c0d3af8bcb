#include "rpc/internal/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/errno_text.h"
#include "net/net.h"
#include "rpc/internal/ssl_error.h"

namespace chatrpc::rpc::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events, or until deadline (none: no limit).
// False on timeout.
bool WaitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeoutMs = static_cast<int>(left.count());
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    // Readiness, a hang-up or an error: the next call on the connection
    // says which.
    return n != 0;
  }
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void TlsConnection::CtxFree::operator()(SSL_CTX* ctx) const {
  SSL_CTX_free(ctx);
}
void TlsConnection::SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

TlsConnection::TlsConnection(int fd, std::unique_ptr<SSL_CTX, CtxFree> ctx,
                             std::unique_ptr<SSL, SslFree> ssl)
    : fd_(fd), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

TlsConnection::~TlsConnection() = default;

Result<std::unique_ptr<TlsConnection>> TlsConnection::Handshake(
    int fd, std::string_view address, std::string_view host,
    const TlsClientOptions& options) {
  const std::string where =
      std::string(kTlsHandshake) + std::string(address) + ": ";
  auto fail = [&](std::string_view reason) {
    return Status::Error(where + std::string(reason));
  };
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(TakeSslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer closing without a closing alert ends the stream as in clear text;
  // the framing of every message already shows one cut short.
  SSL_CTX_set_options(ctx.get(),
                      SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const bool verify = options.verify == TlsVerify::kOn;
  if (verify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // The system's store as its directory of hashed names, which is read
    // one issuer at a time when a chain is checked: the default paths would
    // also parse the whole bundle file (some 150 certificates) for every
    // connection, tens of milliseconds each. A missing store leaves only the
    // CA file to trust; the check then says what is not trusted.
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (dir == nullptr) dir = X509_get_default_cert_dir();
    (void)SSL_CTX_load_verify_dir(ctx.get(), dir);
    ERR_clear_error();
  }
  if (!options.caFile.empty()) {
    // Opened here first so that a missing file is named in the system's
    // words rather than as a PEM parsing failure.
    std::FILE* f = std::fopen(options.caFile.c_str(), "r");
    if (f == nullptr) {
      return fail("CA file " + options.caFile + ": " + base::ErrnoText(errno));
    }
    std::fclose(f);
    if (SSL_CTX_load_verify_locations(ctx.get(), options.caFile.c_str(),
                                      nullptr) != 1) {
      return fail("CA file " + options.caFile + ": " + TakeSslError());
    }
  }
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return fail(TakeSslError());

  std::string name(options.serverName.empty() ? host : options.serverName);
  if (name.empty()) name = "localhost";
  if (IsIpLiteral(name)) {
    if (verify && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()),
                                                name.c_str()) != 1) {
      return fail(TakeSslError());
    }
  } else {
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        (verify && SSL_set1_host(ssl.get(), name.c_str()) != 1)) {
      return fail(TakeSslError());
    }
  }

  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(base::ErrnoText(errno));
  }
  const Clock::time_point deadline = Clock::now() + options.handshakeTimeout;
  for (;;) {
    const int r = SSL_connect(ssl.get());
    if (r == 1) break;
    const int sysErrno = errno;
    const int err = SSL_get_error(ssl.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      if (!WaitFor(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                   deadline)) {
        return fail(kHandshakeTimedOut);
      }
      continue;
    }
    const long verifyResult = SSL_get_verify_result(ssl.get());
    std::string reason = SslFailureText(err, sysErrno, kHandshakeCut);
    if (verifyResult != X509_V_OK) {
      reason += ": ";
      reason += X509_verify_cert_error_string(verifyResult);
    }
    return fail(reason);
  }
  return std::unique_ptr<TlsConnection>(
      new TlsConnection(fd, std::move(ctx), std::move(ssl)));
}

Status TlsConnection::Read(char* dst, std::size_t size, std::size_t* got,
                           const std::atomic<bool>& closed) {
  *got = 0;
  for (;;) {
    if (closed.load()) return {};
    int err = SSL_ERROR_NONE;
    int sysErrno = 0;
    std::string reason;
    {
      base::MutexLock lock(mu_);
      ERR_clear_error();
      const int r = SSL_read_ex(ssl_.get(), dst, size, got);
      if (r == 1) return {};
      sysErrno = errno;
      err = SSL_get_error(ssl_.get(), r);
      // The error queue belongs to this thread, but the words are taken
      // while nothing else can have touched the connection's state.
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        reason = SslFailureText(err, sysErrno, {});
      }
    }
    *got = 0;
    switch (err) {
      case SSL_ERROR_WANT_READ:
        (void)WaitFor(fd_, POLLIN, std::nullopt);
        continue;
      case SSL_ERROR_WANT_WRITE:
        (void)WaitFor(fd_, POLLOUT, std::nullopt);
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return {};
      default:
        // A read that our own Close broke off is the end of the stream, and
        // so is a peer that closed without a word.
        if (closed.load() || reason.empty()) return {};
        return Status::Error(reason);
    }
  }
}

Status TlsConnection::Write(std::string_view bytes, std::size_t* written) {
  *written = 0;
  while (*written < bytes.size()) {
    int err = SSL_ERROR_NONE;
    std::string reason;
    {
      base::MutexLock lock(mu_);
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_.get(), bytes.data() + *written,
                                 bytes.size() - *written, &n);
      if (r == 1) {
        *written += n;
        continue;
      }
      const int sysErrno = errno;
      err = SSL_get_error(ssl_.get(), r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        reason = SslFailureText(err, sysErrno, "connection closed");
      }
    }
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
      (void)WaitFor(fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                    std::nullopt);
      continue;
    }
    return Status::Error(reason);
  }
  return {};
}

Status TlsSource::Read(char* dst, std::size_t size, std::size_t* got) {
  return tls_.Read(dst, size, got, closed_)
      .Prefixed("read tcp " + connText_ + ": ");
}

Status TlsWriter::Write(std::string_view bytes, std::size_t* written) {
  return tls_.Write(bytes, written).Prefixed("write tcp " + connText_ + ": ");
}

}  // namespace chatrpc::rpc::internal
