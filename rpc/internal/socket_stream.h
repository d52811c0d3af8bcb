#pragma once
// A connected socket as the codec sees it: the read end for the decoder and
// the write end for the write buffer, each failure named after the
// connection ("read tcp <local>-><remote>: <reason>").

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/status.h"
#include "codec/codec.h"

namespace chatrpc::rpc::internal {

using base::Result;
using base::Status;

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

}  // namespace chatrpc::rpc::internal
