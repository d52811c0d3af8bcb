#pragma once
// Byte-level text helpers of the console: trimming a typed line and making a
// text from the service safe to print on a terminal.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace chatrpc::client::internal {

// line without white space at either end; white space inside stays. White
// space is 09-0d and 20, and the UTF-8 forms of U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not
// valid UTF-8 are never white space. The result points into line.
std::string_view Trim(std::string_view line);

// Begins each continuation line of a text from the service, so that a line
// feed inside a message or a user ID never starts a line that could pass for
// a notice or for another user's words.
inline constexpr std::string_view kContinuationMark = "    | ";

// text with every terminal control character made visible, so that nobody in
// the chat can move another user's cursor, clear their screen or change their
// terminal's state: C0 controls other than tab and line feed in caret
// notation (1b is "^[", 0d "^M", 00 "^@"), 7f as "^?", and the C1 controls
// as U+FFFD, both their UTF-8 form (c2 80 to c2 9f) and a byte 80 to 9f that
// is not part of a UTF-8 character (an 8-bit control to a terminal). Each
// line feed is followed by kContinuationMark. Every other byte is kept as it
// is, so plain text and valid UTF-8 print unchanged.
std::string Sanitize(std::string_view text);

using base::Utf8Char;

// The character that starts at text[pos], as the line editor steps over it:
// base::DecodeUtf8, except that each byte of a broken sequence (a stray
// continuation byte, a cut or over-long sequence, a surrogate) is one
// invalid character of one byte, drawn as one U+FFFD and erased alone.
// REQUIRES: pos < text.size().
Utf8Char DecodeChar(std::string_view text, size_t pos);

// Terminal columns of a code point: 0 for combining marks and other
// zero-width characters, 2 for East Asian wide and full-width characters and
// emoji, 1 otherwise. Invalid bytes are drawn as U+FFFD, one column.
int CharWidth(char32_t code);

// The columns text takes on a terminal, character by character.
size_t DisplayWidth(std::string_view text);

}  // namespace chatrpc::client::internal
