/*
 * Checks the functions that prepare text for a terminal: Trim cuts white space at both ends,
 * Sanitize makes control characters visible, DecodeChar reads one UTF-8 character and DisplayWidth
 * counts columns. Each has a table of named cases run in one loop. Many inputs are malformed UTF-8
 * on purpose, to pin down what happens to single bytes.
 */
#include "client/internal/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace chatrpc::client::internal {
namespace {

struct TrimCase {
  std::string_view name, input, want;
};
// White space counts only as a whole, valid character: c2 85 and c2 a0 go, while a lone 85 or a0
// stays, as does a cut e3 80. In the invalid byte case the front stops at ff after one space, and
// the back drops the wide space and the space before it.
const TrimCase kTrimCases[] = {
    {"empty", "", ""},
    {"only ascii white space", " \t\n\v\f\r ", ""},
    {"inner white space stays", "  a b\tc  ", "a b\tc"},
    {"ideographic space both ends", "\xe3\x80\x80hi\xe3\x80\x80", "hi"},
    {"nbsp and nel", "\xc2\xa0\xc2\x85hi\xc2\x85\xc2\xa0", "hi"},
    {"ogham, en quad, hair space", "\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a",
     "x"},
    {"line and paragraph separators", "\xe2\x80\xa8x\xe2\x80\xa9", "x"},
    {"narrow nbsp, math space", "\xe2\x80\xafx\xe2\x81\x9f", "x"},
    {"zero width space is not white space", "\xe2\x80\x8bx\xe2\x80\x8b",
     "\xe2\x80\x8bx\xe2\x80\x8b"},
    {"a lone continuation byte is not white space", "\x85x\xa0", "\x85x\xa0"},
    {"a cut ideographic space is not white space", "x\xe3\x80", "x\xe3\x80"},
    {"invalid byte stops the trim", " \xff \xe3\x80\x80", "\xff"},
    {"mixed ascii and wide", " \t\xc2\xa0 quit \xe2\x80\x83\n", "quit"},
    {"other letters untouched", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
};

TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
  for (const TrimCase& c : kTrimCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Trim(c.input), c.want);
  }
}

struct SanitizeCase {
  std::string_view name;
  // Strings, so that the NUL case can give its length; built from the bare literal, the input
  // would end before the NUL as just x.
  std::string input, want;
};
// Apart from tab and line feed, a control byte below hex 20 becomes ^ and the character hex 40
// above it: 1b gives ^[. A C1 control becomes one U+FFFD, whether written as c2 9b or as a lone
// 9b. The same bytes inside a valid character must stay, or the quotation mark e2 80 9c would
// break.
const SanitizeCase kSanitizeCases[] = {
    {"plain text and utf-8 unchanged", "h\xc3\xa9llo \xe2\x82\xac",
     "h\xc3\xa9llo \xe2\x82\xac"},
    {"tab unchanged", "a\tb", "a\tb"},
    {"line feed starts an indented continuation", "a\nb\n\n",
     "a\n    | b\n    | \n    | "},
    {"a forged line stays a continuation",
     "hi\n[12:00:00] alice joined the chat",
     "hi\n    | [12:00:00] alice joined the chat"},
    {"escape sequence", "\x1b[2J\x1b[H", "^[[2J^[[H"},
    {"carriage return, bell, backspace", "a\rb\x07\x08", "a^Mb^G^H"},
    {"nul", std::string("x\0y", 3), "x^@y"},
    {"vertical tab, form feed, unit separator", "\v\f\x1f", "^K^L^_"},
    {"del", "a\x7f", "a^?"},
    {"first and last c1 control", "\xc2\x80\xc2\x9f",
     "\xef\xbf\xbd\xef\xbf\xbd"},
    {"csi as c1",
     "\xc2\x9b"
     "31m",
     "\xef\xbf\xbd"
     "31m"},
    {"nbsp is not c1", "\xc2\xa0", "\xc2\xa0"},
    {"c2 at the end", "x\xc2", "x\xc2"},
    {"lone 8-bit csi",
     "\x9b"
     "31m",
     "\xef\xbf\xbd"
     "31m"},
    {"lone 80 and 9f", "\x80\x9f", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"c1 byte after a cut lead byte", "\xe2\x9b", "\xe2\xef\xbf\xbd"},
    {"80 and 9c inside a quotation mark are not c1", "\xe2\x80\x9c",
     "\xe2\x80\x9c"},
    {"stray a0 kept", "\xa0", "\xa0"},
    {"space and tilde unchanged", " ~", " ~"},
};

TEST(Sanitize, ShowsControlCharactersVisibly) {
  for (const SanitizeCase& c : kSanitizeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitize(c.input), c.want);
  }
}

TEST(Sanitize, EveryByteOutsideTheControlsIsKept) {
  // b is an int because an unsigned char could never pass ff and end the loop.
  for (int b = 0x20; b <= 0xff; ++b) {
    const std::string one(1, static_cast<char>(b));
    if (b == 0x7f) {
      EXPECT_EQ(Sanitize(one), "^?");
    } else if (b >= 0x80 && b <= 0x9f) {
      EXPECT_EQ(Sanitize(one), "\xef\xbf\xbd") << "byte " << b;
    } else {
      EXPECT_EQ(Sanitize(one), one) << "byte " << b;
    }
  }
}

TEST(DecodeChar, WellFormedCharactersAndInvalidBytes) {
  struct Case {
    std::string_view name, text;
    Utf8Char want;
  };
  // Invalid input gives size 1, so a caller that steps by size still moves on and tries the next
  // byte afresh. Without the checks c0 af would decode to a slash, ed a0 80 to the surrogate d800
  // and f4 90 80 80 to 110000.
  const Case cases[] = {
      {"ascii", "a", {1, U'a', true}},
      {"two bytes", "\xc3\xa9", {2, 0xe9, true}},
      {"three bytes", "\xe6\x97\xa5", {3, 0x65e5, true}},
      {"four bytes", "\xf0\x9f\x98\x80", {4, 0x1f600, true}},
      {"a stray continuation byte", "\xa9", {1, 0, false}},
      {"a cut character", "\xe6\x97", {1, 0, false}},
      {"an over-long form", "\xc0\xaf", {1, 0, false}},
      {"an over-long three-byte form", "\xe0\x80\xaf", {1, 0, false}},
      {"a surrogate", "\xed\xa0\x80", {1, 0, false}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {1, 0, false}},
      {"a lead byte before ascii",
       "\xc3"
       "a",
       {1, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char got = DecodeChar(c.text, 0);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.valid, c.want.valid);
    // The 0 in an invalid row is only a filler, so it isn't compared.
    if (c.want.valid) {
      EXPECT_EQ(got.code, c.want.code);
    }
  }
}

TEST(DisplayWidth, CountsTerminalColumns) {
  struct Case {
    std::string_view name, text;
    size_t want;
  };
  // Width follows neither bytes nor characters: the two CJK characters take six bytes and four
  // columns, and the combining acute adds nothing to its e.
  const Case cases[] = {
      {"ascii", "abc", 3},
      {"e acute", "\xc3\xa9", 1},
      {"two CJK characters", "\xe6\x97\xa5\xe6\x9c\xac", 4},
      {"hangul", "\xea\xb0\x80", 2},
      {"full-width A", "\xef\xbc\xa1", 2},
      {"an emoji", "\xf0\x9f\x98\x80", 2},
      {"e and a combining acute", "e\xcc\x81", 1},
      {"zero width space", "\xe2\x80\x8b", 0},
      {"an invalid byte is one column", "\xff", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayWidth(c.text), c.want);
  }
}

}  // namespace
}  // namespace chatrpc::client::internal
