#pragma once
// dump: shows the values of one direction of a connection without knowing
// their types, since the stream describes itself. Each top-level value is
// walked by the codec's decoder (ValueDecoder::WalkValue) and printed whole,
// with its remote type name, as one JSON document per line or in an indented
// text form for people. A value is printed only once all of it has been read,
// so a stream that breaks shows the values before the fault and then the
// decoder's failure text.
//
// Ownership and threads: an Input belongs to its caller; Dump runs on the
// calling thread and keeps nothing after it returns.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "codec/codec.h"

namespace chatrpc::dump {

enum class Format { kPlain, kJson };

// A byte source that can tell whether the input has ended, so that an end
// between two values (a clean end) is told from an end inside one. It must
// be cheap for the decoder (ByteSource::Cheap), which then reads exactly the
// bytes of each value and nothing ahead of them.
class Input : public codec::ByteSource {
 public:
  bool Cheap() const final { return true; }
  // True when no byte is left. A read failure here answers false and comes
  // back from the next Read.
  virtual bool AtEnd() = 0;
};

// Bytes in memory.
class StringInput : public Input {
 public:
  explicit StringInput(std::string bytes) : src_(std::move(bytes)) {}
  codec::Status Read(char* dst, std::size_t size, std::size_t* got) override {
    return src_.Read(dst, size, got);
  }
  bool Lend(std::size_t n, std::string_view* out) override {
    return src_.Lend(n, out);
  }
  bool AtEnd() override { return src_.remaining() == 0; }

 private:
  codec::StringSource src_;
};

// A file descriptor (a file, a pipe, standard input) read through a buffer of
// its own. Does not own fd. A failed read is the system's words for it.
class BufferedFdInput : public Input {
 public:
  explicit BufferedFdInput(int fd);
  codec::Status Read(char* dst, std::size_t size, std::size_t* got) override;
  bool AtEnd() override;

 private:
  static constexpr std::size_t kBuffer = 64 * 1024;
  // Reads once into the empty buffer; false at the end or on a failure,
  // which is kept for Read.
  bool Fill();

  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  codec::Status failure_;  // of a read not yet reported
};

using Write = std::function<void(std::string_view)>;

// Prints every top-level value of `in` to `out`, one write per value, until
// the input ends. JSON: one line {"type": <remote type name>, "value":
// <value>} per value; plain: the form that PlainFormHelp describes. Returns the
// exit status: 0 when the input ended between two values, 1 after a failure,
// whose text (the decoder's, unchanged) and a line feed go to `err` after the
// values before it.
int Dump(Input& in, Format format, const Write& out, const Write& err);

// How the plain form shows each kind, for the program's help and README.
std::string_view PlainFormHelp();

}  // namespace chatrpc::dump
