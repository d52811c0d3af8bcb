#pragma once
// LineReader: splits the bytes of an input into lines for the front end.
// A line ends at a line feed; one carriage return right before it goes too,
// any other stays. Bytes after the last line feed are one more line at the
// end of input. The buffer starts at 4,096 bytes and doubles up to 65,536, so
// a line holds at most 65,535 bytes before its line feed; a longer one is an
// error, never a line cut in two.

#include <cstddef>
#include <optional>
#include <string>

#include "base/status.h"

namespace chatrpc::client::internal {

using base::Result;
using base::Status;

inline constexpr std::string_view kLineTooLong = "line too long";

// Where the bytes come from. Read fills at least one and at most size bytes
// and returns how many; 0 means the input has ended.
class Input {
 public:
  virtual ~Input() = default;
  virtual Result<size_t> Read(char* dst, size_t size) = 0;
};

// Reads a descriptor it does not own. A failed read comes back as
// "read standard input: " and the OS's words.
class FdInput : public Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<size_t> Read(char* dst, size_t size) override;

 private:
  int fd_;
};

inline constexpr std::string_view kReadInput = "read standard input: ";

class LineReader {
 public:
  static constexpr size_t kInitialBuffer = 4096;
  static constexpr size_t kMaxBuffer = 65536;

  // input must outlive the reader.
  explicit LineReader(Input& input);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or nullopt once the input has ended. Fails with
  // kLineTooLong or the input's failure; after a failure it must not be
  // called again. Once the input has reported its end it is not read again:
  // a terminal reports an end for each Ctrl-D, so text ended by Ctrl-D and
  // then one more Ctrl-D must end the input, not wait for a third.
  Result<std::optional<std::string>> Next();

 private:
  Input& input_;
  std::string buf_;     // size() is the buffer's capacity
  size_t start_ = 0;    // first byte not yet handed out
  size_t end_ = 0;      // one past the last byte read
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  bool ended_ = false;  // the input has reported its end
};

}  // namespace chatrpc::client::internal
