#pragma once
// The line editor of the interactive console. Its state is plain data, every
// edit is a function on that state, and what the input line shows is a
// function of the state and the terminal's width, so all of it is tested
// without a terminal. The terminal front end feeds it keys, sends what
// TakeLine gives, and writes what Draw returns.
//
// Text is UTF-8 and edited a character at a time: a cursor never stands
// inside a character, and a character followed by combining marks moves and
// goes as one. A double-width character takes two columns.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "client/internal/keys.h"

namespace chatrpc::client::internal {

// The longest line the editor holds, as the line reader of the plain mode
// does; input beyond it is refused with a bell.
inline constexpr size_t kMaxLineBytes = 65535;

struct EditorState {
  std::string text;
  size_t cursor = 0;  // bytes before the cursor; always a character boundary
  size_t scroll = 0;  // bytes of text left of the input line's first column
  std::vector<std::string> history;  // lines sent in this run, oldest first
  size_t historyPos = 0;  // the entry shown; history.size(): the new line
  std::string draft;      // the new line, kept while history is shown
};

enum class EditResult {
  kChanged,     // redraw the input line
  kBell,        // nothing changed, or not all of it fitted: ring
  kSubmit,      // Enter: the front end decides whether to TakeLine
  kEndOfInput,  // Ctrl-D on an empty line
  kInterrupt,   // Ctrl-C
  kRedraw,      // Ctrl-L: clear the screen and draw again
};

EditResult ApplyKey(EditorState& state, const Key& key);

// The text of the line that was sent, now cleared from the input line; a
// line that is not blank and differs from the newest entry joins the
// history.
std::string TakeLine(EditorState& state);

// What the input line shows: the prompt, then as much of the text as fits in
// width - 1 columns from scroll on (the last column stays free, so that the
// terminal never wraps), with the cursor always inside. scroll is the state's
// scroll moved just enough to show the cursor, or back when text to its left
// now fits; the caller stores it back.
struct View {
  std::string line;     // prompt and visible text, invalid bytes as U+FFFD
  size_t cursorColumn;  // 0-based
  size_t scroll;
  bool operator==(const View&) const = default;
};
View Layout(const EditorState& state, size_t width);

// The bytes that draw view over the current terminal line: back to its
// start, the line, erase the rest, cursor to its column.
std::string Draw(const View& view);

// What else the console writes to the terminal around the input line.
inline constexpr std::string_view kBell = "\a";
// Cursor to the top left corner, then erase the whole screen.
inline constexpr std::string_view kClearScreen = "\x1b[H\x1b[2J";
// Leaves the input line as it stands: to the left edge of the next line.
inline constexpr std::string_view kLeaveLine = "\r\n";

// Appends the bytes that erase the input line and print text in its place,
// line feeds as CR LF so that every line starts at the left edge whatever
// the output settings, then move to the line below, where the input line is
// drawn again.
void DrawAbove(std::string& out, std::string_view text);

}  // namespace chatrpc::client::internal
