/*
 * Moves bytes between a connected socket and the codec, naming the connection in each failure.
 */
#include "rpc/internal/socket_stream.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/errno_text.h"
#include "net/net.h"
#include "rpc/rpc_client.h"

namespace chatrpc::rpc::internal {

Status SocketSource::Read(char* dst, std::size_t size, std::size_t* got) {
  *got = 0;
  // Success with *got at 0 tells the end of the stream; bytes still queued in the socket stay
  // unread.
  if (closed_.load()) return {};
  for (;;) {
    const ssize_t n = recv(fd_, dst, size, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return {};
    // The signal came before any byte was taken, so retrying loses nothing.
    if (errno == EINTR) continue;
    // A read that our own Close broke off is the end of the stream.
    if (closed_.load()) return {};
    return Status::Error(std::string(kReadFailed) + connText_ + ": " +
                         base::ErrnoText(errno));
  }
}

Status SocketWriter::Write(std::string_view bytes, std::size_t* written) {
  // The prefix text is built on every call, successful ones included.
  return net::WriteAll(fd_, bytes, written)
      .Prefixed(std::string(kWriteFailed) + connText_ + ": ");
}

}  // namespace chatrpc::rpc::internal
