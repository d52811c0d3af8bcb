/*
 * Drives the line editor's free functions on plain values, with no terminal. ApplyKey changes an
 * EditorState in place and tells what came of the key, TakeLine takes the finished line out,
 * Layout picks the part of the line that fits, and Draw and DrawAbove produce terminal bytes. The
 * cursor is a byte offset into the text, so a step that lands inside a multibyte character shows
 * up as a misplaced bar. Layout returns a scroll offset, which the caller stores in the state
 * before the next call.
 */
#include "client/internal/editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chatrpc::client::internal {
namespace {

// "ab|c": the text "abc" with the cursor after "b"; the one '|' marks it.
EditorState At(std::string_view marked) {
  EditorState s;
  // The bar is required: without one, find gives npos, bar + 1 wraps to 0, and the text would come
  // out doubled with the cursor at npos.
  const size_t bar = marked.find('|');
  s.text =
      std::string(marked.substr(0, bar)) + std::string(marked.substr(bar + 1));
  s.cursor = bar;
  return s;
}

// Inverse of At, so one string comparison checks text and cursor together. A cursor beyond the end
// makes substr throw std::out_of_range instead of yielding a wrong string.
std::string Marked(const EditorState& s) {
  return s.text.substr(0, s.cursor) + "|" + s.text.substr(s.cursor);
}

// "é" is two bytes, each of "日本" three and two columns, "e\xcc\x81" an e
// with a combining acute accent.
struct EditCase {
  std::string name, before;
  Key key;
  std::string after;
  // Rows name a result only when the key does something other than change the line or move the
  // cursor.
  EditResult want = EditResult::kChanged;
};

TEST(LineEditor, EditsWholeCharacters) {
  // Bytes, characters and columns differ here: Backspace after "é" removes two bytes, after "本"
  // three, after a lone \xff one, and a letter goes together with its combining mark. Ctrl-W first
  // eats the blanks at the cursor, then the word, and stops there: "one 日本  |" loses both trailing
  // spaces and "日本" but keeps the space after "one".
  const EditCase cases[] = {
      {"type in the middle", "a|b", {KeyKind::kText, "日"}, "a日|b"},
      {"left over é", "aé|", {KeyKind::kLeft}, "a|é"},
      {"left over 本", "日本|", {KeyKind::kLeft}, "日|本"},
      {"right over 日", "|日本", {KeyKind::kRight}, "日|本"},
      {"left over a letter and its mark",
       "e\xcc\x81|x",
       {KeyKind::kLeft},
       "|e\xcc\x81x"},
      {"right over a letter and its mark",
       "|e\xcc\x81x",
       {KeyKind::kRight},
       "e\xcc\x81|x"},
      {"left at the start rings",
       "|ab",
       {KeyKind::kLeft},
       "|ab",
       EditResult::kBell},
      {"right at the end rings",
       "ab|",
       {KeyKind::kRight},
       "ab|",
       EditResult::kBell},
      {"home", "ab|c", {KeyKind::kHome}, "|abc"},
      {"end", "a|bc", {KeyKind::kEnd}, "abc|"},
      {"backspace over 本", "日本|", {KeyKind::kBackspace}, "日|"},
      {"backspace over é", "aé|b", {KeyKind::kBackspace}, "a|b"},
      {"backspace over an invalid byte", "a\xff|", {KeyKind::kBackspace}, "a|"},
      {"backspace at the start rings",
       "|ab",
       {KeyKind::kBackspace},
       "|ab",
       EditResult::kBell},
      {"delete é", "a|éb", {KeyKind::kDelete}, "a|b"},
      {"delete a letter and its mark", "|e\xcc\x81x", {KeyKind::kDelete}, "|x"},
      {"delete at the end rings",
       "ab|",
       {KeyKind::kDelete},
       "ab|",
       EditResult::kBell},
      {"Ctrl-D deletes on a line with text", "a|日b", {KeyKind::kCtrlD}, "a|b"},
      {"Ctrl-D on an empty line ends the input",
       "|",
       {KeyKind::kCtrlD},
       "|",
       EditResult::kEndOfInput},
      {"Ctrl-U", "ab|日d", {KeyKind::kKillToStart}, "|日d"},
      {"Ctrl-K", "ab|日d", {KeyKind::kKillToEnd}, "ab|"},
      {"Ctrl-K at the end rings",
       "ab|",
       {KeyKind::kKillToEnd},
       "ab|",
       EditResult::kBell},
      {"Ctrl-W takes the word before",
       "hello big wor|ld",
       {KeyKind::kKillWordBefore},
       "hello big |ld"},
      {"Ctrl-W takes spaces, then the word",
       "one 日本  |",
       {KeyKind::kKillWordBefore},
       "one |"},
      {"Ctrl-W at the start rings",
       "|ab",
       {KeyKind::kKillWordBefore},
       "|ab",
       EditResult::kBell},
      {"Enter submits and leaves the line",
       "ab|c",
       {KeyKind::kEnter},
       "ab|c",
       EditResult::kSubmit},
      {"Ctrl-C", "ab|", {KeyKind::kInterrupt}, "ab|", EditResult::kInterrupt},
      {"Ctrl-L", "ab|", {KeyKind::kRedraw}, "ab|", EditResult::kRedraw},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState s = At(c.before);
    EXPECT_EQ(ApplyKey(s, c.key), c.want);
    // Checked for the ringing, submitting and redrawing rows too, where it proves that the key
    // left text and cursor alone.
    EXPECT_EQ(Marked(s), c.after);
  }
}

TEST(LineEditor, TakesNoMoreThanTheLongestLine) {
  struct Case {
    std::string name;
    size_t have;
    std::string typed;
    size_t wantSize;
    EditResult want;
  };
  // The limit counts bytes. With one byte left, "xy" puts in the "x" and still rings for the "y",
  // so a bell does not mean that nothing changed. "é" needs two bytes, so none of it goes in and
  // the size stays at kMaxLineBytes - 1.
  const Case cases[] = {
      {"the last byte fits", kMaxLineBytes - 1, "x", kMaxLineBytes,
       EditResult::kChanged},
      {"one past rings", kMaxLineBytes, "x", kMaxLineBytes, EditResult::kBell},
      {"what fits goes in", kMaxLineBytes - 1, "xy", kMaxLineBytes,
       EditResult::kBell},
      {"a character is never cut", kMaxLineBytes - 1, "é", kMaxLineBytes - 1,
       EditResult::kBell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState s;
    s.text.assign(c.have, 'a');
    s.cursor = c.have;
    EXPECT_EQ(ApplyKey(s, {KeyKind::kText, c.typed}), c.want);
    EXPECT_EQ(s.text.size(), c.wantSize);
    // Typing starts at the end of the line, so the cursor must finish at the new size, whether or
    // not the text went in.
    EXPECT_EQ(s.cursor, c.wantSize);
  }
}

TEST(LineEditor, HistoryHoldsSentLinesAndKeepsTheDraft) {
  EditorState s;
  for (std::string_view line : {"one", "  ", "two", "two"}) {
    ASSERT_EQ(ApplyKey(s, {KeyKind::kText, std::string(line)}),
              EditResult::kChanged);
    // TakeLine returns the blank line as well, although history skips it, and leaves an empty line
    // with the cursor at 0, ready for the next round.
    EXPECT_EQ(TakeLine(s), line);
    EXPECT_EQ(Marked(s), "|");
  }
  // Blank lines and a repeat of the newest entry are not kept.
  EXPECT_THAT(s.history, testing::ElementsAre("one", "two"));

  // The unsent "dr" must survive browsing. Down has nothing newer and rings; Up shows "two", then
  // "one", then rings in place; two Downs pass "two" again and bring the draft back.
  ASSERT_EQ(ApplyKey(s, {KeyKind::kText, "dr"}), EditResult::kChanged);
  EXPECT_EQ(ApplyKey(s, {KeyKind::kDown}), EditResult::kBell);
  EXPECT_EQ(ApplyKey(s, {KeyKind::kUp}), EditResult::kChanged);
  EXPECT_EQ(Marked(s), "two|");
  EXPECT_EQ(ApplyKey(s, {KeyKind::kUp}), EditResult::kChanged);
  EXPECT_EQ(Marked(s), "one|");
  EXPECT_EQ(ApplyKey(s, {KeyKind::kUp}), EditResult::kBell);
  EXPECT_EQ(Marked(s), "one|");
  EXPECT_EQ(ApplyKey(s, {KeyKind::kDown}), EditResult::kChanged);
  EXPECT_EQ(ApplyKey(s, {KeyKind::kDown}), EditResult::kChanged);
  EXPECT_EQ(Marked(s), "dr|");

  // A recalled line that is edited and sent becomes the newest entry.
  ASSERT_EQ(ApplyKey(s, {KeyKind::kUp}), EditResult::kChanged);
  // Recall leaves the cursor at the end of the line, which is why the "!" lands after "two". The
  // edit goes into a copy: the old entry "two" is still in history afterwards.
  ASSERT_EQ(ApplyKey(s, {KeyKind::kText, "!"}), EditResult::kChanged);
  EXPECT_EQ(TakeLine(s), "two!");
  EXPECT_THAT(s.history, testing::ElementsAre("one", "two", "two!"));
  // Sending ends the browsing, so the next Up starts from the newest entry again.
  EXPECT_EQ(ApplyKey(s, {KeyKind::kUp}), EditResult::kChanged);
  EXPECT_EQ(Marked(s), "two!|");
}

struct LayoutCase {
  std::string name, marked;
  // The starting scroll is a byte offset into the text, while the width counts terminal columns.
  size_t scroll, width;
  View want;
};

// At width 10 the prompt takes two columns and the last stays free: seven
// columns for text, and the cursor needs one of them.
TEST(LineEditor, LayoutKeepsTheCursorVisible) {
  // The expected View holds the row, the cursor column and the new scroll. "abcdefg|" would fill
  // all seven columns and leave none for the cursor, so "a" goes: six letters after the prompt put
  // the cursor at 2 + 6 = 8, with scroll 1. "日本語の|" needs eight columns, so "日" goes whole and the
  // scroll becomes 3, its length in bytes.
  const LayoutCase cases[] = {
      {"short line", "abc|", 0, 10, {"> abc", 5, 0}},
      {"the cursor needs a column: one scrolled off",
       "abcdefg|",
       0,
       10,
       {"> bcdefg", 8, 1}},
      {"a long line from its start", "|abcdefghij", 0, 10, {"> abcdefg", 2, 0}},
      {"the cursor at the left edge moves the view",
       "ab|cdefghij",
       5,
       10,
       {"> cdefghi", 2, 2}},
      {"scroll is kept while the cursor is in view",
       "abcdef|ghij",
       3,
       10,
       {"> defghij", 5, 3}},
      {"a shorter line scrolls back", "abc|", 2, 10, {"> abc", 5, 0}},
      {"wide characters take two columns",
       "日本語|",
       0,
       10,
       {"> 日本語", 8, 0}},
      {"a wide character scrolls off whole",
       "日本語の|",
       0,
       10,
       {"> 本語の", 8, 3}},
      {"a wide character that does not fit is not drawn",
       "|ab日本語の",
       0,
       10,
       {"> ab日本", 2, 0}},
      {"é takes one column", "éé|é", 0, 10, {"> ééé", 4, 0}},
      {"an invalid byte shows as U+FFFD",
       "a\xff|",
       0,
       10,
       {"> a\xef\xbf\xbd", 4, 0}},
      {"narrowest terminal: the cursor alone", "abc|", 0, 2, {"> ", 2, 3}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    EditorState s = At(c.marked);
    s.scroll = c.scroll;
    EXPECT_EQ(Layout(s, c.width), c.want);
  }
}

TEST(LineEditor, ScrollingAlongALongLineAlwaysShowsTheCursor) {
  EditorState s;
  ASSERT_EQ(ApplyKey(s, {KeyKind::kText,
                         std::string(20, 'x') + "日本" + std::string(20, 'y')}),
            EditResult::kChanged);
  ApplyKey(s, {KeyKind::kHome});
  for (KeyKind k : {KeyKind::kRight, KeyKind::kLeft}) {
    // The text has 42 characters, so 50 presses run past either end and the last rounds lay out a
    // cursor that no longer moves.
    for (int i = 0; i < 50; ++i) {
      SCOPED_TRACE(i);
      const View v = Layout(s, 12);
      EXPECT_GE(v.cursorColumn, 2u);
      // At width 12 the last column, 11, stays free, so the cursor may stand in columns 2 to 10.
      EXPECT_LT(v.cursorColumn, 11u);
      // Carries the view over to the next round. With the scroll left at 0, the way back would
      // never meet a cursor to the left of the view.
      s.scroll = v.scroll;
      ApplyKey(s, {k});
    }
  }
}

TEST(LineEditor, DrawGoesToTheLineStartAndPlacesTheCursor) {
  EXPECT_EQ(Draw({"> ab", 4, 0}), "\r> ab\x1b[K\r\x1b[4C");
  // Column 0 needs no move after the carriage return, and must not get one: terminals take a count
  // of 0 in this sequence as 1.
  EXPECT_EQ(Draw({"", 0, 0}), "\r\x1b[K\r");
}

// The bytes are appended, so "kept" stays in front. Lines end in "\r\n" because a bare line feed
// need not return to the left edge once output processing is off. Empty text still yields one
// blank line, and the input line itself is not drawn again here.
TEST(LineEditor, DrawAboveReplacesTheInputLineAndStartsEachLineAtTheEdge) {
  std::string out = "kept";
  DrawAbove(out, "one\ntwo");
  EXPECT_EQ(out, "kept\r\x1b[Kone\r\ntwo\r\n");
  out.clear();
  DrawAbove(out, "");
  EXPECT_EQ(out, "\r\x1b[K\r\n");
}

}  // namespace
}  // namespace chatrpc::client::internal
