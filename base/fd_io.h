#pragma once
// Reading and writing any descriptor (a file, a pipe, a terminal, a socket):
// an interrupted call is made again and a short write goes on with the rest,
// so callers see only whole results or the OS's words for a failure
// (ErrnoText). Blocking descriptors; any thread.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

#include "base/errno_text.h"
#include "base/status.h"

namespace chatrpc::base {

// Reads at most size bytes into dst: how many came, 0 once the input has
// ended. Failure: the OS's words alone.
inline Result<size_t> ReadSome(int fd, char* dst, size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, dst, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Status::Error(ErrnoText(errno));
  }
}

// The loop behind WriteAll, for a caller with a write step of its own (a
// socket's send that must not raise SIGPIPE). step(data, size) behaves as
// write(2): bytes taken, 0, or -1 with errno set.
template <class Step>
Status WriteAllWith(std::string_view bytes, size_t* written, Step step) {
  size_t done = 0;
  Status result;
  while (done < bytes.size()) {
    const ssize_t n = step(bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing stops early without a failure: the caller
    // decides what a short count means.
    if (n < 0) result = Status::Error(ErrnoText(errno));
    break;
  }
  if (written != nullptr) *written = done;
  return result;
}

// Writes bytes until all have left, a write fails, or a write takes
// nothing; *written (when given) is how many left. Failure: the OS's words
// alone. A program that writes to pipes ignores SIGPIPE, or a reader gone
// ends it here.
inline Status WriteAll(int fd, std::string_view bytes,
                       size_t* written = nullptr) {
  return WriteAllWith(bytes, written, [fd](const char* data, size_t size) {
    return ::write(fd, data, size);
  });
}

}  // namespace chatrpc::base
