#include "codec/internal/framing.h"

#include "codec/internal/wire.h"

namespace codec {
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
  if (*n >= kMaxMessage || *n >= limits.maxMessage) {
    return Status::Error(std::string(kInvalidMessageLength));
  }
  *complete = true;
  return {};
}

bool IsDescription(std::string_view body) {
  std::size_t pos = 0;
  uint64_t folded = 0;
  return ReadUint(body, &pos, &folded) == UintRead::kOk &&
         static_cast<int32_t>(UnfoldInt(folded)) < 0;
}

}  // namespace internal

Result<ValuesFrame> FrameValues(std::string_view bytes, int values,
                                DecoderLimits limits) {
  ValuesFrame frame;
  std::size_t pos = 0;
  while (values > 0) {
    const std::size_t start = pos;
    uint64_t n = 0;
    bool complete = false;
    if (Status s =
            internal::ReadMessageCount(bytes, &pos, limits, &n, &complete);
        !s.ok()) {
      return s;
    }
    if (!complete || bytes.size() - pos < n) {
      frame.size = 0;
      return frame;
    }
    const std::string_view body = bytes.substr(pos, n);
    pos += n;
    if (internal::IsDescription(body)) {
      frame.descriptionBytes += pos - start;
    } else {
      --values;
    }
  }
  frame.size = pos;
  return frame;
}

}  // namespace codec
