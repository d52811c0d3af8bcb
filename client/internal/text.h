#pragma once
// Byte-level text helpers of the console: trimming a typed line and making a
// text from the service safe to print on a terminal.

#include <string>
#include <string_view>

namespace client::internal {

// line without white space at either end; white space inside stays. White
// space is 09-0d and 20, and the UTF-8 forms of U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000. Bytes that are not
// valid UTF-8 are never white space. The result points into line.
std::string_view Trim(std::string_view line);

// text with every terminal control character made visible, so that nobody in
// the chat can move another user's cursor, clear their screen or change their
// terminal's state: C0 controls other than tab and line feed in caret
// notation (1b is "^[", 0d "^M", 00 "^@"), 7f as "^?", and the C1 controls
// (UTF-8 c2 80 to c2 9f) as U+FFFD. Every other byte is kept as it is, so
// plain text, line feeds and valid UTF-8 print unchanged.
std::string Sanitize(std::string_view text);

}  // namespace client::internal
