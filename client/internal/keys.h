#pragma once
// KeyDecoder: turns the bytes a terminal in raw mode sends into the keys the
// line editor knows. Printable text (UTF-8, pasted or typed) comes as one
// key per run; Enter, the control keys and the escape sequences of the arrow,
// Home, End and Delete keys come one key each; anything else is dropped.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace chatrpc::client::internal {

enum class KeyKind {
  kText,            // Key::text holds the bytes
  kEnter,           // CR or LF; the LF of a CR LF pair is dropped
  kLeft,            // left arrow, Ctrl-B
  kRight,           // right arrow, Ctrl-F
  kHome,            // Home, Ctrl-A
  kEnd,             // End, Ctrl-E
  kBackspace,       // 7f, Ctrl-H
  kDelete,          // the Delete key
  kKillToStart,     // Ctrl-U
  kKillToEnd,       // Ctrl-K
  kKillWordBefore,  // Ctrl-W
  kUp,              // up arrow, Ctrl-P
  kDown,            // down arrow, Ctrl-N
  kRedraw,          // Ctrl-L
  kCtrlD,           // end of input on an empty line, else Delete
  kInterrupt,       // Ctrl-C
};

struct Key {
  // Not an aggregate: g++ 12 at -O3 takes a text left out of an aggregate
  // initialiser in a table of keys for uninitialised (-Wmaybe-uninitialized).
  Key(KeyKind k, std::string t = {})  // NOLINT: implicit, as {kind, text}
      : kind(k), text(std::move(t)) {}
  KeyKind kind;
  std::string text;
  bool operator==(const Key&) const = default;
};

class KeyDecoder {
 public:
  // Appends the keys that bytes complete. An escape sequence or a UTF-8
  // character cut at the end of bytes is kept for the next call.
  void Feed(std::string_view bytes, std::vector<Key>& keys);
  // True while part of a key is kept: the caller gives the rest a moment to
  // arrive, then calls Flush.
  bool Pending() const { return !pending_.empty(); }
  // Input has paused: a lone Escape (or an unfinished sequence) is dropped,
  // the bytes of an unfinished character are given as text.
  void Flush(std::vector<Key>& keys);

 private:
  std::string pending_;
  bool afterCr_ = false;
};

}  // namespace chatrpc::client::internal
