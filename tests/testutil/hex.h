/*
 * Converts between bytes and readable hex; Unhex restores what Hex printed.
 */
#pragma once
// Hex text for byte fixtures: "0e ff 82" <-> bytes.

#include <cctype>
#include <string>
#include <string_view>

namespace chatrpc::testutil {

inline std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) != 0
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    // A negative hi means no first digit is waiting. For "0e", hi becomes 0, then 0 * 16 + 14
    // gives byte 14.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so byte ff gives indexes 15 and 15, not negative ones.
  for (unsigned char b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace chatrpc::testutil
