#include "client/internal/editor.h"

#include <algorithm>

#include "client/internal/console.h"
#include "client/internal/text.h"

namespace chatrpc::client::internal {
namespace {

// Erases from the cursor to the end of the terminal line.
constexpr std::string_view kEraseToEnd = "\x1b[K";

bool ZeroWidthAt(std::string_view text, size_t pos) {
  const Utf8Char c = DecodeChar(text, pos);
  return c.valid && CharWidth(c.code) == 0;
}

// The end of the character that starts at pos, marks that follow included.
size_t NextBoundary(std::string_view text, size_t pos) {
  pos += DecodeChar(text, pos).size;
  while (pos < text.size() && ZeroWidthAt(text, pos)) {
    pos += DecodeChar(text, pos).size;
  }
  return pos;
}

// The start of the character that ends at pos. An ASCII byte never lies
// inside a character, so walking forward from the last one before pos agrees
// with NextBoundary whatever the bytes are.
size_t PrevBoundary(std::string_view text, size_t pos) {
  size_t p = pos - 1;
  while (p > 0 && static_cast<unsigned char>(text[p]) >= 0x80) --p;
  size_t start = p;
  for (; p < pos; p = NextBoundary(text, p)) start = p;
  return start;
}

bool IsWordSpace(char c) { return c == ' ' || c == '\t'; }

// The bytes of text that fit below limit, cut at a character boundary.
size_t FittingPrefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = 0;
  for (size_t p = 0; p < text.size();) {
    const size_t next = NextBoundary(text, p);
    if (next > limit) break;
    end = p = next;
  }
  return end;
}

void ShowHistoryEntry(EditorState& state, size_t pos) {
  if (state.historyPos == state.history.size()) state.draft = state.text;
  state.historyPos = pos;
  state.text = pos == state.history.size() ? state.draft : state.history[pos];
  state.cursor = state.text.size();
  state.scroll = 0;  // the old one may fall inside a character of the new text
}

EditResult Insert(EditorState& state, std::string_view text) {
  const size_t room = kMaxLineBytes - state.text.size();
  const size_t n = FittingPrefix(text, room);
  state.text.insert(state.cursor, text.substr(0, n));
  state.cursor += n;
  return n < text.size() ? EditResult::kBell : EditResult::kChanged;
}

EditResult Erase(EditorState& state, size_t from, size_t to) {
  if (from == to) return EditResult::kBell;
  state.text.erase(from, to - from);
  state.cursor = from;
  return EditResult::kChanged;
}

EditResult MoveTo(EditorState& state, size_t pos) {
  if (pos == state.cursor) return EditResult::kBell;
  state.cursor = pos;
  return EditResult::kChanged;
}

// The display form of text: every invalid byte as U+FFFD, so that the
// terminal never sees a byte it would take as a control.
std::string Displayed(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const Utf8Char c = DecodeChar(text, pos);
    if (c.valid) {
      out += text.substr(pos, c.size);
    } else {
      out += "\xef\xbf\xbd";
    }
    pos += c.size;
  }
  return out;
}

}  // namespace

EditResult ApplyKey(EditorState& state, const Key& key) {
  const std::string_view text = state.text;
  const size_t cursor = state.cursor;
  switch (key.kind) {
    case KeyKind::kText:
      return Insert(state, key.text);
    case KeyKind::kEnter:
      return EditResult::kSubmit;
    case KeyKind::kLeft:
      return MoveTo(state, cursor == 0 ? 0 : PrevBoundary(text, cursor));
    case KeyKind::kRight:
      return MoveTo(
          state, cursor == text.size() ? cursor : NextBoundary(text, cursor));
    case KeyKind::kHome:
      return MoveTo(state, 0);
    case KeyKind::kEnd:
      return MoveTo(state, text.size());
    case KeyKind::kBackspace:
      return Erase(state, cursor == 0 ? 0 : PrevBoundary(text, cursor), cursor);
    case KeyKind::kCtrlD:
      if (text.empty()) return EditResult::kEndOfInput;
      [[fallthrough]];
    case KeyKind::kDelete:
      return Erase(state, cursor,
                   cursor == text.size() ? cursor : NextBoundary(text, cursor));
    case KeyKind::kKillToStart:
      return Erase(state, 0, cursor);
    case KeyKind::kKillToEnd: {
      if (cursor == text.size()) return EditResult::kBell;
      state.text.resize(cursor);
      return EditResult::kChanged;
    }
    case KeyKind::kKillWordBefore: {
      size_t from = cursor;
      while (from > 0 && IsWordSpace(text[from - 1])) --from;
      while (from > 0 && !IsWordSpace(text[from - 1])) --from;
      return Erase(state, from, cursor);
    }
    case KeyKind::kUp:
      if (state.historyPos == 0) return EditResult::kBell;
      ShowHistoryEntry(state, state.historyPos - 1);
      return EditResult::kChanged;
    case KeyKind::kDown:
      if (state.historyPos == state.history.size()) return EditResult::kBell;
      ShowHistoryEntry(state, state.historyPos + 1);
      return EditResult::kChanged;
    case KeyKind::kRedraw:
      return EditResult::kRedraw;
    case KeyKind::kInterrupt:
      return EditResult::kInterrupt;
  }
  return EditResult::kBell;
}

std::string TakeLine(EditorState& state) {
  std::string line = std::move(state.text);
  if (!Trim(line).empty() &&
      (state.history.empty() || state.history.back() != line)) {
    state.history.push_back(line);
  }
  state.text.clear();
  state.draft.clear();
  state.cursor = 0;
  state.scroll = 0;
  state.historyPos = state.history.size();
  return line;
}

View Layout(const EditorState& state, size_t width) {
  const std::string_view text = state.text;
  const size_t promptWidth = kPrompt.size();
  // Columns for text: all but the prompt and the last one; at least one, so
  // that the cursor has somewhere to stand on the narrowest terminal.
  const size_t area = width > promptWidth + 1 ? width - promptWidth - 1 : 1;
  size_t scroll = std::min(state.scroll, state.cursor);
  // The cursor needs a column of its own after the text left of it.
  size_t left = DisplayWidth(text.substr(scroll, state.cursor - scroll));
  while (left >= area) {
    const size_t next = NextBoundary(text, scroll);
    left -= DisplayWidth(text.substr(scroll, next - scroll));
    scroll = next;
  }
  // Scroll back while the character to the left fits as well, so that a
  // line that got shorter is shown from as far left as it can be.
  size_t rest = DisplayWidth(text.substr(scroll));
  while (scroll > 0) {
    const size_t prev = PrevBoundary(text, scroll);
    const size_t w = DisplayWidth(text.substr(prev, scroll - prev));
    if (rest + w >= area) break;
    rest += w;
    scroll = prev;
  }
  size_t end = scroll;
  size_t columns = 0;
  while (end < text.size()) {
    const size_t next = NextBoundary(text, end);
    const size_t w = DisplayWidth(text.substr(end, next - end));
    if (columns + w > area) break;
    columns += w;
    end = next;
  }
  View view;
  view.line =
      std::string(kPrompt) + Displayed(text.substr(scroll, end - scroll));
  view.cursorColumn =
      promptWidth + DisplayWidth(text.substr(scroll, state.cursor - scroll));
  view.scroll = scroll;
  return view;
}

std::string Draw(const View& view) {
  std::string out = "\r";
  out += view.line;
  out += kEraseToEnd;
  out += '\r';
  if (view.cursorColumn > 0) {
    out += "\x1b[" + std::to_string(view.cursorColumn) + "C";  // cursor right
  }
  return out;
}

void DrawAbove(std::string& out, std::string_view text) {
  out += '\r';
  out += kEraseToEnd;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += kLeaveLine;
}

}  // namespace chatrpc::client::internal
