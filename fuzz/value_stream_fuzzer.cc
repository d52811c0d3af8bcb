// Arbitrary bytes as the stream a service sends: read into the client's reply
// types, into a record of every other kind and into a dynamically typed
// value, and skipped, each until the first error. Nothing may crash, hang,
// read out of bounds or claim memory far beyond the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/kinds.h"
#include "rpc/records.h"

namespace chat = chatrpc::chat;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;

namespace {

using chat::Message;
using codec::Status;
using rpc::Response;

// Bodies beyond this are refused up front; inputs are far smaller anyway.
constexpr codec::DecoderLimits kLimits{.maxMessage = 1 << 20};

// Hands the input out a few bytes at a time and is not cheap, so the decoder
// reads through its own buffer as it does from a socket.
class ChunkSource : public codec::ByteSource {
 public:
  ChunkSource(std::string_view bytes, std::size_t chunk)
      : bytes_(bytes), chunk_(chunk) {}
  Status Read(char* dst, std::size_t size, std::size_t* got) override {
    *got = std::min({size, chunk_, bytes_.size()});
    bytes_.copy(dst, *got);
    bytes_.remove_prefix(*got);
    return {};
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

// Each read that succeeds consumes at least one message, so these end.
template <class Read>
void UntilError(codec::ByteSource& src, Read read) {
  codec::ValueDecoder dec(src, kLimits);
  for (;;) {
    Status s = read(dec);
    if (!s.ok()) {
      FUZZ_CHECK(!s.text().empty(), "a failure without a text");
      return;
    }
  }
}

template <class T>
void ReadAll(std::string_view bytes) {
  codec::StringSource src{std::string(bytes)};
  UntilError(src, [](codec::ValueDecoder& dec) {
    T holder{};
    return dec.ReadValue(holder);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ReadAll<Response>(bytes);
  ReadAll<bool>(bytes);
  ReadAll<std::vector<Message>>(bytes);
  // Every other kind, and values whose type travels with them.
  static const bool registered = fuzz::RegisterKinds();
  FUZZ_CHECK(registered, "registering the dynamically typed kinds");
  ReadAll<fuzz::Kinds>(bytes);
  ReadAll<std::vector<fuzz::Kinds>>(bytes);
  ReadAll<codec::Any>(bytes);
  {
    codec::StringSource src{std::string(bytes)};
    UntilError(src, [](codec::ValueDecoder& dec) { return dec.SkipValue(); });
  }
  // As the call layer reads: a header, then its reply by the header's Seq
  // (a boolean, a list of messages, or dropped), through the read buffer.
  ChunkSource chunks(bytes, 1 + size % 7);
  UntilError(chunks, [](codec::ValueDecoder& dec) {
    Response r;
    if (Status s = dec.ReadValue(r); !s.ok()) return s;
    if (!r.Error.empty()) return dec.SkipValue();
    switch (r.Seq % 3) {
      case 0: {
        bool b = false;
        return dec.ReadValue(b);
      }
      case 1: {
        std::vector<Message> m;
        return dec.ReadValue(m);
      }
      default:
        return dec.SkipValue();
    }
  });
  return 0;
}
