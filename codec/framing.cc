/*
 * Finds where messages end and which type ids they carry in bytes that may have arrived only in
 * part, without decoding values. PeekMessage bounds the count through ReadMessageCount, then reads
 * the id; FrameValues repeats it message by message. Nothing is kept between calls, so a retry
 * with more bytes walks from the start again.
 */
#include "codec/internal/framing.h"

#include "codec/detail/wire.h"

namespace chatrpc::codec {
namespace internal {

Status ReadMessageCount(std::string_view in, std::size_t* pos,
                        const DecoderLimits& limits, uint64_t* n,
                        bool* complete) {
  *complete = false;
  switch (ReadUint(in, pos, n)) {
    case UintRead::kShort:
      return {};
    case UintRead::kMalformed:
      return Status::Error(std::string(kPrefix) + std::string(kUintOutOfRange));
    case UintRead::kOk:
      break;
  }
  // Even when refused here, the count is already in *n and *pos is past it.
  if (*n >= kMaxMessage || *n >= limits.maxMessage) {
    return Status::Error(std::string(kInvalidMessageLength));
  }
  *complete = true;
  return {};
}

}  // namespace internal

Result<MessageHead> PeekMessage(std::string_view bytes, DecoderLimits limits) {
  MessageHead head;
  std::size_t pos = 0;
  uint64_t n = 0;
  bool complete = false;
  if (Status s = internal::ReadMessageCount(bytes, &pos, limits, &n, &complete);
      !s.ok()) {
    return s;
  }
  if (!complete) return head;
  // substr stops at the bytes present, so the id can be read before the body is whole, yet never
  // from the next message.
  const std::string_view body = bytes.substr(pos, n);
  std::size_t idPos = 0;
  uint64_t folded = 0;
  if (internal::ReadUint(body, &idPos, &folded) == internal::UintRead::kOk) {
    const int64_t id = internal::UnfoldInt(folded);
    // Cut to 32 bits, 2^32+64 would pass for id 64.
    if (id < INT32_MIN || id > INT32_MAX) {
      return Status::Error(std::string(kPrefix) +
                           std::string(kTypeIdOutOfRange));
    }
    head.id = static_cast<TypeId>(id);
  }
  // A complete message takes at least its count byte (an empty body, 00, gives 1), so size 0 can
  // only mean incomplete.
  if (bytes.size() - pos >= n) head.size = pos + n;
  return head;
}

Result<ValuesFrame> FrameValues(std::string_view bytes, int values,
                                DecoderLimits limits) {
  ValuesFrame frame;
  std::size_t pos = 0;
  while (values > 0) {
    Result<MessageHead> head = PeekMessage(bytes.substr(pos), limits);
    if (!head.ok()) return head.status();
    if (head->size == 0) return ValuesFrame{0, frame.descriptionBytes};
    // A malformed or missing id counts as a value, which the decoder refuses.
    if (head->id && *head->id < 0) {
      frame.descriptionBytes += head->size;
    } else {
      --values;
    }
    pos += head->size;
  }
  // Descriptions following the last value are left out.
  frame.size = pos;
  return frame;
}

}  // namespace chatrpc::codec
