#pragma once
// Not API: installed only because codec/record.h writes numbers through it.
// The primitive byte forms shared by the encoder, the decoder and the tests.
//
// Unsigned integer: below 128, one byte holding the value. Otherwise a length
// byte, 256 minus the number n of value bytes (ff for one byte down to f8 for
// eight), then the value big-endian without leading zero bytes:
//   0 -> 00, 127 -> 7f, 128 -> ff 80, 256 -> fe 01 00, 2^64-1 -> f8 ff*8.
// A first byte from 80 to f7 is malformed. Leading zero value bytes are
// accepted on reading (fe 00 05 is 5).
//
// Signed integer: folded into an unsigned one, v >= 0 as 2v, v < 0 as
// 2(-v-1)+1 (the complement shifted left with the low bit set):
//   0 -> 00, -1 -> 01, 1 -> 02, 64 -> ff 80, -65 -> ff 81, 1000 -> fe 07 d0.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/version.h"

namespace chatrpc::codec::internal {

// A message body may hold at most 2^33 - 1 bytes.
inline constexpr uint64_t kMaxMessage = uint64_t{1} << 33;
// Bodies of this size or more are read in pieces of this size, so that a false
// count claims no memory ahead of the bytes that really arrive.
inline constexpr uint64_t kReadPiece = 10 * 1024 * 1024;
// Type descriptions and values nest at most this deep.
inline constexpr int kMaxNesting = 10'000;
// A message's byte count takes at most 9 bytes; the encoder reserves them in
// front of each body so that the count is placed without moving the body.
inline constexpr std::size_t kReservedBytes = 9;

// Writes the unsigned form of v into out (room for 9 bytes); returns its size.
// Small values (field deltas, most counts) are the common case; marked so,
// the one-byte form is the straight path where the encoder inlines this.
inline std::size_t EncodeUint(uint64_t v, char* out) {
  if (v < 128) [[likely]] {
    out[0] = static_cast<char>(v);
    return 1;
  }
  const int n = (std::bit_width(v) + 7) / 8;
  out[0] = static_cast<char>(256 - n);
  for (int i = 0; i < n; ++i) {
    out[1 + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
  }
  return static_cast<std::size_t>(n) + 1;
}

inline void PutUint(std::string& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  char buf[9];
  out.append(buf, EncodeUint(v, buf));
}

// The size of the unsigned form whose first byte is `first`: 1 to 9, or 0 when
// that byte cannot start one (80 to f7).
inline std::size_t UintSize(uint8_t first) {
  if (first < 0x80) return 1;
  if (first < 0xf8) return 0;
  return 1 + static_cast<std::size_t>(256 - first);
}

enum class UintRead : uint8_t {
  kOk,
  kShort,      // in ends inside the form: more bytes may complete it
  kMalformed,  // a first byte from 80 to f7
};

// The one reader of the unsigned form: reads it at in[*pos] into *v and moves
// *pos past it. On kShort and kMalformed neither *pos nor *v changes.
inline UintRead ReadUint(std::string_view in, std::size_t* pos, uint64_t* v) {
  if (*pos >= in.size()) return UintRead::kShort;
  const auto first = static_cast<uint8_t>(in[*pos]);
  if (first < 0x80) [[likely]] {
    *v = first;
    ++*pos;
    return UintRead::kOk;
  }
  const std::size_t size = UintSize(first);
  if (size == 0) return UintRead::kMalformed;
  if (in.size() - *pos < size) return UintRead::kShort;
  uint64_t x = 0;
  for (std::size_t i = 1; i < size; ++i) {
    x = (x << 8) | static_cast<uint8_t>(in[*pos + i]);
  }
  *v = x;
  *pos += size;
  return UintRead::kOk;
}

inline uint64_t FoldInt(int64_t v) {
  const auto u = static_cast<uint64_t>(v);
  return v < 0 ? (~u << 1) | 1 : u << 1;
}

inline int64_t UnfoldInt(uint64_t u) {
  return (u & 1) ? static_cast<int64_t>(~(u >> 1))
                 : static_cast<int64_t>(u >> 1);
}

inline void PutInt(std::string& out, int64_t v) { PutUint(out, FoldInt(v)); }

// Floating point: the unsigned form of the 64-bit IEEE pattern with its eight
// bytes reversed, so that the sign and exponent come last and a number with
// few significant bits takes few bytes (a float is widened first):
//   17.0 (40 31 00 .. 00) -> fe 31 40, 1.0 -> fe f0 3f, -2.0 -> ff c0, 0 -> 00.
inline uint64_t FloatBits(double v) {
  return __builtin_bswap64(std::bit_cast<uint64_t>(v));
}
inline double FloatFromBits(uint64_t u) {
  return std::bit_cast<double>(__builtin_bswap64(u));
}

}  // namespace chatrpc::codec::internal
