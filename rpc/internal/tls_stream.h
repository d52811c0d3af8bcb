#pragma once
// The calling side's TLS: one connection object over a connected socket,
// shared by the reading thread (TlsSource) and the writers (TlsWriter).
//
// The rule that keeps OpenSSL's connection object to one thread at a time:
// every call on it is made holding TlsConnection's mutex, and nobody waits
// while holding it. The socket is non-blocking, so a read or write that
// cannot go on returns at once; its caller lets go of the mutex and waits in
// poll for the socket, then tries again. Once the handshake is done a write
// never consumes incoming records (renegotiation is refused), so the bytes a
// waiting reader polls for are never taken from under it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/status.h"
#include "codec/codec.h"
#include "rpc/internal/socket_stream.h"
#include "rpc/internal/ssl_error.h"
#include "rpc/tls.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace chatrpc::rpc::internal {

inline constexpr std::string_view kHandshakeTimedOut = "handshake timed out";

class TlsConnection {
 public:
  // Makes fd non-blocking for good and runs the handshake with the checks
  // options ask for; host is the dialled address's host, the name checked
  // when options.serverName is empty. Fails with kTlsHandshake + address +
  // ": " + the reason in OpenSSL's words ("certificate verify failed:
  // hostname mismatch"), the system's words, kHandshakeCut or
  // kHandshakeTimedOut; a CA file that cannot be used fails with
  // kTlsHandshake + address + ": CA file <path>: <reason>". fd must outlive
  // the object and stay open until it is destroyed.
  static Result<std::unique_ptr<TlsConnection>> Handshake(
      int fd, std::string_view address, std::string_view host,
      const TlsClientOptions& options);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Up to size decrypted bytes; *got = 0 at the end of the stream (the peer
  // closed, or closed was set). Waits for the socket without the mutex. The
  // failure is the reason alone.
  Status Read(char* dst, std::size_t size, std::size_t* got,
              const std::atomic<bool>& closed) CHATRPC_EXCLUDES(mu_);
  // Writes all of bytes unless a failure comes first; *written is what was
  // taken. Waits for the socket without the mutex. The failure is the
  // reason alone.
  Status Write(std::string_view bytes, std::size_t* written)
      CHATRPC_EXCLUDES(mu_);

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const;
  };
  struct SslFree {
    void operator()(SSL* ssl) const;
  };
  TlsConnection(int fd, std::unique_ptr<SSL_CTX, CtxFree> ctx,
                std::unique_ptr<SSL, SslFree> ssl);

  const int fd_;
  base::Mutex mu_;  // held around every call on ssl_, never while waiting
  const std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  const std::unique_ptr<SSL, SslFree> ssl_ CHATRPC_PT_GUARDED_BY(mu_);
};

// The read end for the decoder: "read tcp <conn>: <reason>" on failure, and
// the end of the stream once closed is set, as SocketSource.
class TlsSource : public codec::ByteSource {
 public:
  // tls and closed must outlive the source.
  TlsSource(TlsConnection& tls, std::string connText,
            const std::atomic<bool>& closed)
      : tls_(tls), connText_(std::move(connText)), closed_(closed) {}
  Status Read(char* dst, std::size_t size, std::size_t* got) override;

 private:
  TlsConnection& tls_;
  const std::string connText_;
  const std::atomic<bool>& closed_;
};

// The write end for the write buffer: "write tcp <conn>: <reason>".
class TlsWriter : public RawWriter {
 public:
  TlsWriter(TlsConnection& tls, std::string connText)
      : tls_(tls), connText_(std::move(connText)) {}
  Status Write(std::string_view bytes, std::size_t* written) override;

 private:
  TlsConnection& tls_;
  const std::string connText_;
};

}  // namespace chatrpc::rpc::internal
