#pragma once
// OpenSSL's failures in words, for both sides' TLS. Inline, so that the
// calling and the serving library each carry it without sharing a file.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "base/errno_text.h"

namespace chatrpc::rpc::internal {

// The reason when the peer closes the connection in the middle of the
// handshake without a word of TLS.
inline constexpr std::string_view kHandshakeCut =
    "connection closed during handshake";

// OpenSSL's words for the oldest error queued on this thread, or empty.
// Empties the queue.
inline std::string TakeSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return {};
  const char* reason = ERR_reason_error_string(e);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// What a failed call on an OpenSSL connection left behind, in the best
// words there are: OpenSSL's reason, else the system's (sysErrno as the call
// left it), else fallback. Empties this thread's error queue.
inline std::string SslFailureText(int sslError, int sysErrno,
                                  std::string_view fallback) {
  std::string text = TakeSslError();
  if (!text.empty()) return text;
  if (sslError == SSL_ERROR_SYSCALL && sysErrno != 0) {
    return base::ErrnoText(sysErrno);
  }
  return std::string(fallback);
}

}  // namespace chatrpc::rpc::internal
