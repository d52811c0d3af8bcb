#pragma once
// Not API: installed only because codec/record.h writes times through it.
// The timestamp byte form (see writeTimestamp in codec/time.h) for the
// encoder's and decoder's inner loops: into and out of caller-owned memory,
// with the failure as one of the fixed texts. writeTimestamp and
// readTimestamp are these behind Result.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/time.h"

namespace chatrpc::codec::internal {

// The largest form: version 2.
inline constexpr std::size_t kMaxTimestamp = 16;

template <class T>
void PutBigEndian(char* out, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  }
  std::memcpy(out, &v, sizeof v);
}

// Writes t's form into out (room for kMaxTimestamp bytes) and returns its
// size (15 or 16), or 0 when the zone's offset cannot be written
// (kTimestampZoneOffset). Inline: the encoder writes one per message.
inline std::size_t EncodeTimestamp(const Time& t, char* out) {
  int64_t minutes = -1;  // UTC
  int64_t remainder = 0;
  if (t.zone != Time::Zone::kUTC) {
    const int64_t offset = t.OffsetSeconds();
    minutes = offset / 60;  // truncated toward zero
    remainder = offset - 60 * minutes;
    if (minutes < -32768 || minutes > 32767 || minutes == -1) return 0;
  }
  out[0] = remainder != 0 ? 2 : 1;
  PutBigEndian(out + 1, static_cast<uint64_t>(t.seconds));
  PutBigEndian(out + 9, static_cast<uint32_t>(t.nanos));
  PutBigEndian(out + 13, static_cast<uint16_t>(minutes));
  out[15] = static_cast<char>(remainder);
  return remainder != 0 ? 16 : 15;
}

// Reads a form into *t, or returns the failure text (kTimestampNoData,
// kTimestampVersion, kTimestampLength) and leaves *t as it was.
// Returns an empty view on success.
std::string_view DecodeTimestamp(std::string_view bytes, Time* t);

}  // namespace chatrpc::codec::internal
