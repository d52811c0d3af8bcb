#pragma once
// Framing without decoding, for readers that gather bytes before decoding
// (an event loop), and the limits every reader of a stream applies. The
// failure texts are declared in codec/codec.h, which includes this header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "codec/type_id.h"

namespace chatrpc::codec {

using base::Result;
using base::Status;

// A message's type id beyond 32 bits, refused by PeekMessage.
inline constexpr std::string_view kTypeIdOutOfRange = "type id out of range";

struct DecoderLimits {
  // Messages announcing this many body bytes or more fail with
  // kInvalidMessageLength before anything of them is read.
  uint64_t maxMessage = uint64_t{1} << 33;
  // Some writers end the message inside a dynamically typed value, right
  // after a description of its concrete type, and go on with the value (its
  // concrete id, its bytes and the rest of the enclosing value) in the next
  // message. True: the reader follows into that message. False: such a
  // value fails as cut short (kUnexpectedEOF), for a reader that frames
  // values by their messages before it decodes them.
  bool valuesSpanMessages = true;
};

// The message at the start of bytes, as far as it has arrived.
struct MessageHead {
  // Its count and body, in bytes; 0 while the body has not all arrived.
  std::size_t size = 0;
  // The body's TypeId (its low 32 bits), once the bytes that hold it are in;
  // none for an empty body or a malformed id.
  std::optional<TypeId> id;
};
// Fails for a count that is malformed or not below limits.maxMessage
// (kPrefix+kUintOutOfRange, kInvalidMessageLength), or a type id that does
// not fit 32 bits (kPrefix+kTypeIdOutOfRange).
Result<MessageHead> PeekMessage(std::string_view bytes,
                                DecoderLimits limits = {});

struct ValuesFrame {
  // The bytes that hold the values, counts included; 0 while they have not
  // all arrived.
  std::size_t size = 0;
  // The bytes of the description messages among them, counts included. While
  // the values have not all arrived: those among the complete messages so far.
  std::size_t descriptionBytes = 0;
};
// Walks `values` top-level values at the start of bytes (a stream position).
// Fails for a count that is malformed or not below limits.maxMessage
// (kPrefix+kUintOutOfRange, kInvalidMessageLength).
Result<ValuesFrame> FrameValues(std::string_view bytes, int values,
                                DecoderLimits limits = {});
// FrameValues(...).size alone.
inline Result<std::size_t> CompleteValuesSize(std::string_view bytes,
                                              int values,
                                              DecoderLimits limits = {}) {
  Result<ValuesFrame> frame = FrameValues(bytes, values, limits);
  if (!frame.ok()) return frame.status();
  return frame->size;
}

}  // namespace chatrpc::codec
