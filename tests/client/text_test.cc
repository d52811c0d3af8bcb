#include "client/internal/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace client::internal {
namespace {

struct TrimCase {
  std::string_view name, input, want;
};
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
  std::string input, want;
};
const SanitizeCase kSanitizeCases[] = {
    {"plain text and utf-8 unchanged", "h\xc3\xa9llo \xe2\x82\xac",
     "h\xc3\xa9llo \xe2\x82\xac"},
    {"tab and line feed unchanged", "a\tb\nc", "a\tb\nc"},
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
    {"space and tilde unchanged", " ~", " ~"},
};

TEST(Sanitize, ShowsControlCharactersVisibly) {
  for (const SanitizeCase& c : kSanitizeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitize(c.input), c.want);
  }
}

TEST(Sanitize, EveryByteOutsideTheControlsIsKept) {
  for (int b = 0x20; b <= 0xff; ++b) {
    if (b == 0x7f) continue;
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(Sanitize(one), one) << "byte " << b;
  }
}

}  // namespace
}  // namespace client::internal
