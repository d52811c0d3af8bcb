#pragma once
// DecodeUtf8: one step through a UTF-8 text, with the one rule for bytes
// that are not UTF-8: a broken sequence is the longest start of a sequence
// that could have been well formed (at least one byte), so each broken
// sequence is one step. How a step is shown is the caller's: the stream dump
// writes one U+FFFD per broken sequence, the line editor one per byte.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/version.h"

namespace chatrpc::base {

struct Utf8Char {
  size_t size;    // bytes, at least 1
  char32_t code;  // the code point; 0 when !valid
  bool valid;     // false: a broken sequence of size bytes
};

// The character or broken sequence that starts at text[pos]. Well formed:
// no over-long form, no surrogate, nothing past U+10FFFF.
// REQUIRES: pos < text.size().
//   "\xc3\xa9"  -> {2, U+00E9, valid}
//   "\xe6\x97"  -> {2, broken: cut short}
//   "\xe0\x80"  -> {1, broken: over-long from the second byte on}
//   "\xa9", "\xc0", "\xf5" -> {1, broken: no character starts here}
inline Utf8Char DecodeUtf8(std::string_view text, size_t pos) {
  const auto b0 = static_cast<uint8_t>(text[pos]);
  if (b0 < 0x80) return {1, b0, true};
  size_t more = 0;
  char32_t code = 0;
  // The second byte's range rules out over-long forms, surrogates and code
  // points past U+10FFFF.
  uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    more = 1;
    code = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    more = 2;
    code = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    more = 3;
    code = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {1, 0, false};
  }
  for (size_t k = 1; k <= more; ++k) {
    if (pos + k >= text.size()) return {k, 0, false};
    const auto b = static_cast<uint8_t>(text[pos + k]);
    if (b < lo || b > hi) return {k, 0, false};
    lo = 0x80;
    hi = 0xbf;
    code = (code << 6) | (b & 0x3f);
  }
  return {more + 1, code, true};
}

}  // namespace chatrpc::base
