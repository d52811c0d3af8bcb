/*
 * Checks DecodeUtf8 with one table of whole and broken characters read from position 0, and with a
 * text read from its middle and from a view that ends inside a character. The size, the validity
 * and the code are compared in turn. A broken sequence gives code 0 but a size of at least 1, so a
 * caller that steps forward by size still moves on.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string_view>

namespace chatrpc::base {
namespace {

TEST(DecodeUtf8, CharactersAndBrokenSequences) {
  struct Case {
    std::string_view name, text;
    Utf8Char want;
  };
  // For a broken sequence, size counts the bytes that could still begin a valid character: e6 97
  // is a good start and gives 2, while after e0 only a0 to bf may follow, so e0 80 af gives 1.
  const Case cases[] = {
      {"ascii", "a", {1, U'a', true}},
      {"last one-byte", "\x7f", {1, 0x7f, true}},
      {"first two-byte", "\xc2\x80", {2, 0x80, true}},
      {"last two-byte", "\xdf\xbf", {2, 0x7ff, true}},
      {"first three-byte", "\xe0\xa0\x80", {3, 0x800, true}},
      {"last before the surrogates", "\xed\x9f\xbf", {3, 0xd7ff, true}},
      {"last three-byte", "\xef\xbf\xbf", {3, 0xffff, true}},
      {"first four-byte", "\xf0\x90\x80\x80", {4, 0x10000, true}},
      {"last code point", "\xf4\x8f\xbf\xbf", {4, 0x10ffff, true}},
      {"a stray continuation byte", "\xa9", {1, 0, false}},
      {"c0 and c1 start nothing", "\xc1\xbf", {1, 0, false}},
      {"f5 starts nothing", "\xf5\x80\x80\x80", {1, 0, false}},
      {"ff starts nothing", "\xff", {1, 0, false}},
      {"a lead byte before ascii",
       "\xc3"
       "a",
       {1, 0, false}},
      {"a three-byte cut at the end", "\xe6\x97", {2, 0, false}},
      {"a four-byte cut before ascii",
       "\xf0\x9f\x98"
       "a",
       {3, 0, false}},
      {"over-long three-byte", "\xe0\x80\xaf", {1, 0, false}},
      {"over-long four-byte", "\xf0\x8f\xbf\xbf", {1, 0, false}},
      {"a surrogate", "\xed\xa0\x80", {1, 0, false}},
      {"past U+10FFFF", "\xf4\x90\x80\x80", {1, 0, false}},
      {"a bad third byte",
       "\xe6\x97"
       "\xc3\xa9",
       {2, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char got = DecodeUtf8(c.text, 0);
    EXPECT_EQ(got.size, c.want.size);
    EXPECT_EQ(got.valid, c.want.valid);
    EXPECT_EQ(got.code, c.want.code);
  }
}

TEST(DecodeUtf8, StartsAtPosAndStopsAtTheTextsEnd) {
  // The bytes after a cut character are not read, even if they are there in
  // the memory behind the view.
  constexpr std::string_view kBytes = "x\xc3\xa9";
  // The size is that of the character alone, without the x before it.
  EXPECT_EQ(DecodeUtf8(kBytes, 1).size, 2u);
  EXPECT_EQ(DecodeUtf8(kBytes, 1).code, 0xe9u);
  const Utf8Char cut = DecodeUtf8(kBytes.substr(0, 2), 1);
  EXPECT_FALSE(cut.valid);
  EXPECT_EQ(cut.size, 1u);
}

}  // namespace
}  // namespace chatrpc::base
