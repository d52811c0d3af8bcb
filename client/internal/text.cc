#include "client/internal/text.h"

#include <array>

namespace client::internal {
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

}  // namespace

std::string_view Trim(std::string_view line) {
  while (size_t n = LeadingSpace(line)) line.remove_prefix(n);
  while (size_t n = TrailingSpace(line)) line.remove_suffix(n);
  return line;
}

std::string Sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) {
      out += '^';
      out += static_cast<char>(b ^ 0x40);  // 00 -> '@', 1b -> '[', 7f -> '?'
    } else if (b == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace client::internal
