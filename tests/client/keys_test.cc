/*
 * Feeds raw terminal bytes to a KeyDecoder and compares the keys that come out. The decoder
 * carries state from one Feed to the next, so an escape sequence or a UTF-8 character may be split
 * between reads. Pending tells that such a beginning is being held, and Flush settles it when no
 * more bytes follow.
 */
#include "client/internal/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chatrpc::client::internal {
namespace {

std::vector<Key> Decode(const std::vector<std::string>& reads) {
  // One decoder serves all the reads, since a new one for each would lose a split sequence.
  // Nothing is flushed, so bytes still held at the end would be absent from the result.
  KeyDecoder d;
  std::vector<Key> keys;
  for (const std::string& r : reads) d.Feed(r, keys);
  return keys;
}

TEST(KeyDecoder, TurnsBytesIntoKeys) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<Key> want;
  };
  const Key enter{KeyKind::kEnter};
  // A line feed right after a carriage return adds no second Enter, so "a\r\nb\n\n" gives three
  // Enters, not four. Dropped sequences do not break up text: the "a" and "b" around them arrive
  // as one key "ab".
  const Case cases[] = {
      {"text is one key", {"hello é 日本"}, {{KeyKind::kText, "hello é 日本"}}},
      {"a paste of lines",
       {"one\rtwo\rthree\r"},
       {{KeyKind::kText, "one"},
        enter,
        {KeyKind::kText, "two"},
        enter,
        {KeyKind::kText, "three"},
        enter}},
      {"cr lf is one Enter, lf alone is one",
       {"a\r\nb\n\n"},
       {{KeyKind::kText, "a"}, enter, {KeyKind::kText, "b"}, enter, enter}},
      {"arrows, both forms",
       {"\x1b[A\x1b[B\x1b[C\x1b[D\x1bOA\x1bOD"},
       {{KeyKind::kUp},
        {KeyKind::kDown},
        {KeyKind::kRight},
        {KeyKind::kLeft},
        {KeyKind::kUp},
        {KeyKind::kLeft}}},
      {"home, end and delete in their forms",
       {"\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~\x1b[3~"},
       {{KeyKind::kHome},
        {KeyKind::kEnd},
        {KeyKind::kHome},
        {KeyKind::kEnd},
        {KeyKind::kHome},
        {KeyKind::kEnd},
        {KeyKind::kHome},
        {KeyKind::kEnd},
        {KeyKind::kDelete}}},
      {"arrows with modifiers are arrows", {"\x1b[1;5C"}, {{KeyKind::kRight}}},
      {"control keys",
       {"\x01\x02\x03\x04\x05\x06\x08\x0b\x0c\x0e\x10\x15\x17\x7f"},
       {{KeyKind::kHome},
        {KeyKind::kLeft},
        {KeyKind::kInterrupt},
        {KeyKind::kCtrlD},
        {KeyKind::kEnd},
        {KeyKind::kRight},
        {KeyKind::kBackspace},
        {KeyKind::kKillToEnd},
        {KeyKind::kRedraw},
        {KeyKind::kDown},
        {KeyKind::kUp},
        {KeyKind::kKillToStart},
        {KeyKind::kKillWordBefore},
        {KeyKind::kBackspace}}},
      {"unknown controls and sequences are dropped",
       {"a\x07\x1b[5~\x1b[200~b\x1b[?1;2c"},
       {{KeyKind::kText, "ab"}}},
      {"Alt and a key is the key",
       {"\x1b"
        "b"},
       {{KeyKind::kText, "b"}}},
      {"a sequence cut between reads", {"\x1b", "[", "D"}, {{KeyKind::kLeft}}},
      {"a character cut between reads",
       {"a\xe6\x97", "\xa5"},
       {{KeyKind::kText, "a\xe6\x97\xa5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.reads), c.want);
  }
}

TEST(KeyDecoder, FlushDropsALoneEscapeAndGivesACutCharacter) {
  KeyDecoder d;
  std::vector<Key> keys;
  // A lone escape may be the start of an arrow key, so it is held until Flush, which drops it
  // without producing a key.
  d.Feed("\x1b", keys);
  EXPECT_TRUE(d.Pending());
  d.Flush(keys);
  EXPECT_FALSE(d.Pending());
  // \xc3 opens a two-byte character. Flush gives the lone byte out as text of its own, apart from
  // the "x" before it.
  d.Feed("x\xc3", keys);
  EXPECT_TRUE(d.Pending());
  d.Flush(keys);
  EXPECT_THAT(keys, testing::ElementsAre(Key{KeyKind::kText, "x"},
                                         Key{KeyKind::kText, "\xc3"}));
}

}  // namespace
}  // namespace chatrpc::client::internal
