#include "rpc/internal/buffered_writer.h"

#include <cstring>
#include <memory>

#include "rpc/rpc_client.h"

namespace chatrpc::rpc::internal {

BufferedWriter::BufferedWriter(RawWriter& conn, std::size_t capacity)
    : conn_(conn),
      capacity_(capacity),
      buf_(std::make_unique_for_overwrite<char[]>(capacity)) {}

Status BufferedWriter::Send(std::string_view bytes, std::size_t* sent) {
  *sent = 0;
  Status s = conn_.Write(bytes, sent);
  if (s.ok() && *sent < bytes.size())
    s = Status::Error(std::string(kShortWrite));
  if (!s.ok()) failure_ = s;
  return s;
}

Status BufferedWriter::Write(std::string_view bytes) {
  if (!failure_.ok()) return failure_;
  while (bytes.size() > capacity_ - used_) {
    if (used_ == 0) {
      // Nothing to keep in order with: a large write goes out as it is,
      // without being copied through the buffer.
      std::size_t sent = 0;
      return Send(bytes, &sent);
    }
    const std::size_t take = capacity_ - used_;
    std::memcpy(buf_.get() + used_, bytes.data(), take);
    used_ = capacity_;
    bytes.remove_prefix(take);
    if (Status s = Flush(); !s.ok()) return s;
  }
  std::memcpy(buf_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

Status BufferedWriter::Flush() {
  if (!failure_.ok()) return failure_;
  if (used_ == 0) return {};
  std::size_t sent = 0;
  Status s = Send(std::string_view(buf_.get(), used_), &sent);
  // After a failure the unsent rest stays, though nothing will send it: the
  // buffer reports its failure from now on.
  std::memmove(buf_.get(), buf_.get() + sent, used_ - sent);
  used_ -= sent;
  return s;
}

void BufferedWriter::Fail(const Status& failure) {
  if (failure_.ok()) failure_ = failure;
}

}  // namespace chatrpc::rpc::internal
