#include "client/internal/text.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"

namespace chatrpc::client::internal {
namespace {

// The multi-byte white space characters in their UTF-8 form. A whole encoded
// character that starts with a lead byte is always decoded as that character,
// so matching these at either end of a line equals decoding it there.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
    "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

bool IsAsciiSpace(char c) { return (c >= '\t' && c <= '\r') || c == ' '; }

// The length of the white space character that line starts with, or 0.
size_t LeadingSpace(std::string_view line) {
  if (line.empty()) return 0;
  if (IsAsciiSpace(line.front())) return 1;
  for (std::string_view s : kWideSpaces) {
    if (line.starts_with(s)) return s.size();
  }
  return 0;
}

// The length of the white space character that line ends with, or 0.
size_t TrailingSpace(std::string_view line) {
  if (line.empty()) return 0;
  if (IsAsciiSpace(line.back())) return 1;
  for (std::string_view s : kWideSpaces) {
    if (line.ends_with(s)) return s.size();
  }
  return 0;
}

struct Range {
  char32_t first, last;
};

// Characters that take no column of their own: combining marks, zero-width
// joiners and spaces, variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd},   {0x0610, 0x061a},
    {0x064b, 0x065f}, {0x0e31, 0x0e31}, {0x0e34, 0x0e3a},   {0x0e47, 0x0e4e},
    {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200b, 0x200f},   {0x20d0, 0x20ff},
    {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f}, {0xe0100, 0xe01ef},
};

// East Asian wide and full-width characters and the emoji blocks, which
// terminals draw two columns wide.
constexpr Range kWide[] = {
    {0x1100, 0x115f},   {0x231a, 0x231b},   {0x2329, 0x232a},
    {0x23e9, 0x23ec},   {0x23f0, 0x23f0},   {0x23f3, 0x23f3},
    {0x25fd, 0x25fe},   {0x2614, 0x2615},   {0x2648, 0x2653},
    {0x267f, 0x267f},   {0x2693, 0x2693},   {0x26a1, 0x26a1},
    {0x26aa, 0x26ab},   {0x26bd, 0x26be},   {0x26c4, 0x26c5},
    {0x26ce, 0x26ce},   {0x26d4, 0x26d4},   {0x26ea, 0x26ea},
    {0x26f2, 0x26f3},   {0x26f5, 0x26f5},   {0x26fa, 0x26fa},
    {0x26fd, 0x26fd},   {0x2705, 0x2705},   {0x270a, 0x270b},
    {0x2728, 0x2728},   {0x274c, 0x274c},   {0x274e, 0x274e},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27b0, 0x27b0},   {0x27bf, 0x27bf},   {0x2b1b, 0x2b1c},
    {0x2b50, 0x2b50},   {0x2b55, 0x2b55},   {0x2e80, 0x303e},
    {0x3041, 0x33ff},   {0x3400, 0x4dbf},   {0x4e00, 0x9fff},
    {0xa000, 0xa4cf},   {0xa960, 0xa97f},   {0xac00, 0xd7a3},
    {0xf900, 0xfaff},   {0xfe10, 0xfe19},   {0xfe30, 0xfe6f},
    {0xff00, 0xff60},   {0xffe0, 0xffe6},   {0x16fe0, 0x16fe4},
    {0x17000, 0x18cff}, {0x1b000, 0x1b2ff}, {0x1f004, 0x1f004},
    {0x1f0cf, 0x1f0cf}, {0x1f18e, 0x1f18e}, {0x1f191, 0x1f19a},
    {0x1f200, 0x1f251}, {0x1f300, 0x1f64f}, {0x1f680, 0x1f6ff},
    {0x1f7e0, 0x1f7eb}, {0x1f90c, 0x1f9ff}, {0x1fa70, 0x1faff},
    {0x20000, 0x3fffd},
};

template <size_t N>
bool InRanges(const Range (&ranges)[N], char32_t code) {
  const Range* it =
      std::upper_bound(std::begin(ranges), std::end(ranges), code,
                       [](char32_t c, const Range& r) { return c < r.first; });
  return it != std::begin(ranges) && code <= std::prev(it)->last;
}

}  // namespace

Utf8Char DecodeChar(std::string_view text, size_t pos) {
  Utf8Char c = base::DecodeUtf8(text, pos);
  // No byte of a broken sequence is a lead byte of its own, so taking them
  // one at a time never joins one to the character after the sequence.
  if (!c.valid) c.size = 1;
  return c;
}

int CharWidth(char32_t code) {
  if (InRanges(kZeroWidth, code)) return 0;
  if (InRanges(kWide, code)) return 2;
  return 1;
}

size_t DisplayWidth(std::string_view text) {
  size_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char c = DecodeChar(text, pos);
    width += c.valid ? CharWidth(c.code) : 1;
    pos += c.size;
  }
  return width;
}

std::string_view Trim(std::string_view line) {
  while (size_t n = LeadingSpace(line)) line.remove_prefix(n);
  while (size_t n = TrailingSpace(line)) line.remove_suffix(n);
  return line;
}

std::string Sanitize(std::string_view text) {
  constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  auto isC1 = [](char32_t c) { return c >= 0x80 && c <= 0x9f; };
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char c = base::DecodeUtf8(text, pos);
    if (!c.valid) {
      // A byte of a broken sequence is shown as it is, unless a terminal
      // would take it alone for a C1 control.
      for (size_t k = 0; k < c.size; ++k) {
        const auto b = static_cast<unsigned char>(text[pos + k]);
        if (isC1(b)) {
          out += kReplacement;
        } else {
          out += static_cast<char>(b);
        }
      }
    } else if (c.code == '\n') {
      out += '\n';
      out += kContinuationMark;
    } else if ((c.code < 0x20 && c.code != '\t') || c.code == 0x7f) {
      out += '^';
      // 00 -> '@', 1b -> '[', 7f -> '?'
      out += static_cast<char>(c.code ^ 0x40);
    } else if (isC1(c.code)) {
      out += kReplacement;
    } else {
      out.append(text, pos, c.size);
    }
    pos += c.size;
  }
  return out;
}

}  // namespace chatrpc::client::internal
