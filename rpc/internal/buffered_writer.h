#pragma once
// BufferedWriter: the 4096-byte write buffer in front of a connection. The
// encoder writes each message into it; the call layer flushes once per call,
// and the buffer flushes by itself whenever it fills, so a call that fits
// leaves in one send. It remembers its first failure: from then on every
// write and flush fails at once with that failure, without touching the
// connection. Not locked: the call layer's write lock covers it.

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/internal/socket_stream.h"

namespace chatrpc::rpc::internal {

inline constexpr std::size_t kWriteBufferSize = 4096;

class BufferedWriter : public codec::ByteSink {
 public:
  // conn must outlive the writer.
  explicit BufferedWriter(RawWriter& conn,
                          std::size_t capacity = kWriteBufferSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Takes all of bytes into the buffer, sending the full buffer (or, when it
  // is empty, a write at least as large as the buffer) on the way. Fails with
  // the connection's failure, or kShortWrite when the connection took fewer
  // bytes without one.
  Status Write(std::string_view bytes) override;
  // Sends what is buffered. Same failures.
  Status Flush();
  // Makes failure the remembered one if there is none yet: nothing more
  // leaves. For a stream that must not go on (a call cut in half).
  void Fail(const Status& failure);

  bool failed() const { return !failure_.ok(); }
  std::size_t buffered() const { return used_; }

 private:
  // Sends bytes; on failure remembers it and keeps what did not leave.
  Status Send(std::string_view bytes, std::size_t* sent);

  RawWriter& conn_;
  const std::size_t capacity_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  Status failure_;
};

}  // namespace chatrpc::rpc::internal
