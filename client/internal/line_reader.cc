/*
 * Cuts a byte stream into lines inside one growing buffer. Next hands out lines already buffered
 * before it reads again, so one read can serve many calls. The bytes from start_ to end_ are the
 * unfinished rest, and scanned_ counts from start_, so moving them to the front leaves it right.
 */
#include "client/internal/line_reader.h"

#include <cstring>

#include "base/fd_io.h"

namespace chatrpc::client::internal {
namespace {

std::string WithoutOneCr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

Result<size_t> FdInput::Read(char* dst, size_t size) {
  Result<size_t> n = base::ReadSome(fd_, dst, size);
  if (!n.ok()) return n.status().Prefixed(kReadInput);
  return n;
}

LineReader::LineReader(Input& input)
    : input_(input), buf_(kInitialBuffer, '\0') {}

Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    std::string_view pending(buf_.data() + start_, end_ - start_);
    if (size_t lf = pending.find('\n', scanned_); lf != pending.npos) {
      std::string line = WithoutOneCr(pending.substr(0, lf));
      start_ += lf + 1;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = pending.size();
    if (ended_) return std::optional<std::string>();
    if (end_ == buf_.size()) {
      // Room is made by moving the rest to the front first; the buffer doubles only when one
      // unfinished line fills it, as 4,096 bytes without a line feed do.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() < kMaxBuffer) {
        buf_.resize(buf_.size() * 2);
      } else {
        return Status::Error(std::string(kLineTooLong));
      }
    }
    Result<size_t> got = input_.Read(buf_.data() + end_, buf_.size() - end_);
    if (!got.ok()) return got.status();
    if (*got == 0) {
      ended_ = true;
      // Input that ended right after a line feed leaves no bytes, and so no extra empty line.
      if (start_ == end_) return std::optional<std::string>();
      std::string line =
          WithoutOneCr(std::string_view(buf_.data() + start_, end_ - start_));
      start_ = end_;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    end_ += *got;
  }
}

}  // namespace chatrpc::client::internal
