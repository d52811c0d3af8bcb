#include "client/internal/keys.h"

#include <optional>

namespace chatrpc::client::internal {
namespace {

constexpr char kEsc = '\x1b';
// Longer than any sequence a terminal sends for the keys we know; a longer
// one is dropped instead of held without end.
constexpr size_t kMaxSequence = 32;

std::optional<KeyKind> ControlKey(char c) {
  switch (c) {
    case '\x01':
      return KeyKind::kHome;
    case '\x02':
      return KeyKind::kLeft;
    case '\x03':
      return KeyKind::kInterrupt;
    case '\x04':
      return KeyKind::kCtrlD;
    case '\x05':
      return KeyKind::kEnd;
    case '\x06':
      return KeyKind::kRight;
    case '\x08':
    case '\x7f':
      return KeyKind::kBackspace;
    case '\x0b':
      return KeyKind::kKillToEnd;
    case '\x0c':
      return KeyKind::kRedraw;
    case '\x0e':
      return KeyKind::kDown;
    case '\x10':
      return KeyKind::kUp;
    case '\x15':
      return KeyKind::kKillToStart;
    case '\x17':
      return KeyKind::kKillWordBefore;
    default:
      return std::nullopt;
  }
}

// The key of a CSI or SS3 sequence, from its final byte and its first
// parameter (0 when there is none).
std::optional<KeyKind> SequenceKey(char final, int param) {
  switch (final) {
    case 'A':
      return KeyKind::kUp;
    case 'B':
      return KeyKind::kDown;
    case 'C':
      return KeyKind::kRight;
    case 'D':
      return KeyKind::kLeft;
    case 'H':
      return KeyKind::kHome;
    case 'F':
      return KeyKind::kEnd;
    case '~':
      if (param == 1 || param == 7) return KeyKind::kHome;
      if (param == 4 || param == 8) return KeyKind::kEnd;
      if (param == 3) return KeyKind::kDelete;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Bytes that a UTF-8 character starting with lead has, 1 for anything that
// is not a lead byte.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xc0 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf7) return 4;
  return 1;
}

// How many bytes at the end of text are the start of a character that the
// next read completes.
size_t CutCharacter(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const auto b = static_cast<unsigned char>(text[text.size() - back]);
    if ((b & 0xc0) == 0x80) continue;  // a continuation byte: look further
    return SequenceLength(b) > back ? back : 0;
  }
  return 0;
}

bool IsText(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b != 0x7f;
}

}  // namespace

void KeyDecoder::Feed(std::string_view bytes, std::vector<Key>& keys) {
  pending_ += bytes;
  const std::string_view in = pending_;
  size_t i = 0;
  auto emit = [&](KeyKind kind, std::string text = {}) {
    afterCr_ = kind == KeyKind::kEnter && in[i] == '\r';
    if (kind == KeyKind::kText && !keys.empty() &&
        keys.back().kind == KeyKind::kText) {
      keys.back().text += text;
    } else {
      keys.push_back({kind, std::move(text)});
    }
  };
  while (i < in.size()) {
    const char c = in[i];
    if (IsText(c)) {
      size_t end = i;
      while (end < in.size() && IsText(in[end])) ++end;
      size_t keep = end == in.size() ? CutCharacter(in.substr(i, end - i)) : 0;
      if (end - keep > i)
        emit(KeyKind::kText, std::string(in.substr(i, end - keep - i)));
      i = end - keep;
      if (keep > 0) break;
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (c == '\n' && afterCr_) {
        afterCr_ = false;
      } else {
        emit(KeyKind::kEnter);
      }
      ++i;
      continue;
    }
    if (c != kEsc) {
      if (std::optional<KeyKind> k = ControlKey(c)) emit(*k);
      ++i;
      continue;
    }
    if (i + 1 == in.size()) break;  // Escape alone, so far
    const char kind = in[i + 1];
    if (kind == 'O') {
      if (i + 2 == in.size()) break;
      if (std::optional<KeyKind> k = SequenceKey(in[i + 2], 0)) emit(*k);
      i += 3;
      continue;
    }
    if (kind != '[') {
      ++i;  // Alt with a key: the key alone
      continue;
    }
    // CSI: parameter and intermediate bytes, then one final byte 40-7e.
    size_t end = i + 2;
    while (end < in.size() && (in[end] < 0x40 || in[end] > 0x7e) &&
           end - i < kMaxSequence) {
      ++end;
    }
    if (end == in.size()) break;
    if (end - i < kMaxSequence) {
      int param = 0;
      for (size_t p = i + 2; p < end && in[p] >= '0' && in[p] <= '9'; ++p) {
        param = param * 10 + (in[p] - '0');
      }
      if (std::optional<KeyKind> k = SequenceKey(in[end], param)) emit(*k);
    }
    i = end + 1;
  }
  pending_.erase(0, i);
  if (pending_.size() > kMaxSequence) pending_.clear();
}

void KeyDecoder::Flush(std::vector<Key>& keys) {
  if (!pending_.empty() && pending_[0] != kEsc) {
    keys.push_back({KeyKind::kText, pending_});
  }
  pending_.clear();
}

}  // namespace chatrpc::client::internal
