#include "dump/dump.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/fd_io.h"
#include "base/utf8.h"

namespace chatrpc::dump {
namespace {

// Levels of nesting that the plain form shows by indentation.
constexpr std::size_t kMaxIndentLevels = 64;

// C0 controls, DEL and C1 controls: a terminal may act on any of them.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

void AppendHexByte(std::string& out, std::string_view prefix, unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += prefix;
  if (v > 0xff) {
    out += kDigits[(v >> 12) & 15];
    out += kDigits[(v >> 8) & 15];
  }
  out += kDigits[(v >> 4) & 15];
  out += kDigits[v & 15];
}

// A text, escaped so that it is safe in a JSON string or on a terminal:
// quotes, backslashes and controls escaped (JSON: \u00NN; plain: \xNN, and
// \u00NN for C1 controls); bytes that are not UTF-8 become U+FFFD, one per
// broken sequence, in JSON and \xNN each in the plain form.
void Escaped(std::string& out, std::string_view s, bool json) {
  for (std::size_t i = 0; i < s.size();) {
    const base::Utf8Char st = base::DecodeUtf8(s, i);
    if (!st.valid && json) {
      out += "\xef\xbf\xbd";
    } else if (!st.valid) {
      for (std::size_t k = 0; k < st.size; ++k) {
        AppendHexByte(out, "\\x", static_cast<uint8_t>(s[i + k]));
      }
    } else if (st.code == '"') {
      out += "\\\"";
    } else if (st.code == '\\') {
      out += "\\\\";
    } else if (st.code == '\n') {
      out += "\\n";
    } else if (st.code == '\r') {
      out += "\\r";
    } else if (st.code == '\t') {
      out += "\\t";
    } else if (IsControl(st.code)) {
      AppendHexByte(out, !json && st.code < 0x80 ? "\\x" : "\\u00",
                    static_cast<unsigned>(st.code));
    } else {
      out.append(s.substr(i, st.size));
    }
    i += st.size;
  }
}

void JsonString(std::string& out, std::string_view s) {
  out += '"';
  Escaped(out, s, true);
  out += '"';
}

void Base64(std::string& out, std::string_view b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 16 |
                       static_cast<uint32_t>(static_cast<uint8_t>(b[i + 1]))
                           << 8 |
                       static_cast<uint8_t>(b[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = b.size() - i;
  if (rest == 0) return;
  uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(b[i])) << 16;
  if (rest == 2)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(b[i + 1])) << 8;
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

void HexBytes(std::string& out, std::string_view b) {
  for (std::size_t i = 0; i < b.size(); ++i) {
    AppendHexByte(out, i == 0 ? "" : " ", static_cast<uint8_t>(b[i]));
  }
}

template <class N>
void Decimal(std::string& out, N v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back to the same double; NaN and the
// infinities, which JSON has no number for, as words (strings in JSON).
void Float(std::string& out, double d, bool json) {
  const char* word = std::isnan(d)   ? "NaN"
                     : std::isinf(d) ? (d > 0 ? "+Inf" : "-Inf")
                                     : nullptr;
  if (word == nullptr) {
    Decimal(out, d);
  } else if (json) {
    out += '"';
    out += word;
    out += '"';
  } else {
    out += word;
  }
}

// A time stamp as RFC 3339 at the offset it carries, the fraction in as few
// digits as keep it exact (none for a whole second): "2025-01-15T09:30:00.5Z",
// "2025-01-15T11:30:00+02:00". An offset that RFC 3339 cannot write (not whole
// minutes, or a day or more) is shown as the same instant in UTC. None when the
// clock time falls outside the years 1 to 9999 or the nanoseconds exceed a
// second.
std::optional<std::string> Rfc3339(const codec::Time& t) {
  constexpr int64_t kDay = 86'400;
  // 0001-01-01 to 10000-01-01.
  constexpr int64_t kEnd = 3'652'059 * kDay;
  if (t.nanos < 0 || t.nanos > 999'999'999) return std::nullopt;
  // Far outside the years shown, so that adding an offset cannot overflow.
  if (t.seconds < -kDay * 366 || t.seconds > kEnd + kDay * 366) {
    return std::nullopt;
  }
  int64_t offset = t.zone == codec::Time::Zone::kUTC ? 0 : t.OffsetSeconds();
  const bool utc = t.zone == codec::Time::Zone::kUTC || offset % 60 != 0 ||
                   offset <= -kDay || offset >= kDay;
  if (utc) offset = 0;
  const int64_t clock = t.seconds + offset;
  if (clock < 0 || clock >= kEnd) return std::nullopt;
  // Days since 1970-01-01 to a civil date (the proleptic Gregorian calendar
  // in eras of 400 years, each 146,097 days, with March as the first month so
  // that the leap day falls last).
  const int64_t z = clock / kDay - codec::Time::kUnixEpoch / kDay + 719'468;
  const int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const int64_t doe = z - era * 146'097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t ofDay = clock % kDay;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                        static_cast<int>(year), static_cast<int>(month),
                        static_cast<int>(day), static_cast<int>(ofDay / 3600),
                        static_cast<int>(ofDay / 60 % 60),
                        static_cast<int>(ofDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (utc) {
    out += 'Z';
  } else {
    const int64_t a = offset < 0 ? -offset : offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+',
                  static_cast<int>(a / 3600), static_cast<int>(a / 60 % 60));
    out += buf;
  }
  return out;
}

// Builds the text of one value from the walk's events. Containers open and
// close as frames on a stack, not by recursion, so a deep value costs heap,
// not stack.
class Printer : public codec::ValueVisitor {
 public:
  explicit Printer(Format format) : json_(format == Format::kJson) {}

  // The text of the last value walked whole.
  const std::string& text() const { return text_; }

  void BeginValue(std::string_view typeName) override {
    text_.clear();
    frames_.clear();
    indent_ = 0;
    Head("type", typeName, ": ");
  }
  void EndValue() override { text_ += json_ ? "}\n" : "\n"; }

  void BeginRecord(std::string_view) override { Open(Frame::kRecord, "{"); }
  void Field(std::string_view name) override {
    Frame& f = frames_.back();
    if (json_) {
      if (!f.empty) text_ += ", ";
      JsonString(text_, name);
      text_ += ": ";
    } else {
      NewLine(indent_);
      Name(name);
      text_ += ": ";
    }
    f.empty = false;
  }
  void EndRecord() override { Close("}"); }

  void BeginList(std::string_view, uint64_t) override {
    Open(Frame::kList, "[");
  }
  void EndList() override { Close("]"); }
  void BeginArray(std::string_view, uint64_t) override {
    Open(Frame::kList, "[");
  }
  void EndArray() override { Close("]"); }

  // JSON: [[key, value], ...]. Plain: one "key => value" a line.
  void BeginMap(std::string_view, uint64_t) override {
    Open(Frame::kMap, json_ ? "[" : "{");
  }
  void MapKey() override {
    Frame& f = frames_.back();
    if (json_) {
      text_ += f.empty ? "[" : "], [";
    } else {
      NewLine(indent_);
    }
    f.empty = false;
  }
  void MapValue() override { text_ += json_ ? ", " : " => "; }
  void EndMap() override {
    if (json_ && !frames_.back().empty) text_ += "]";
    Close(json_ ? "]" : "}");
  }

  void Bool(bool v) override {
    Element();
    text_ += v ? "true" : "false";
  }
  void Int(int64_t v) override {
    Element();
    Decimal(text_, v);
  }
  void Uint(uint64_t v) override {
    Element();
    Decimal(text_, v);
  }
  void Float(double v) override {
    Element();
    dump::Float(text_, v, json_);
  }
  void Complex(double re, double im) override {
    Element();
    text_ += json_ ? "[" : "(";
    dump::Float(text_, re, json_);
    text_ += ", ";
    dump::Float(text_, im, json_);
    text_ += json_ ? "]" : ")";
  }
  void Text(std::string_view v) override {
    Element();
    if (json_) {
      JsonString(text_, v);
    } else {
      text_ += '"';
      Escaped(text_, v, false);
      text_ += '"';
    }
  }
  void Bytes(std::string_view v) override {
    Element();
    if (json_) {
      text_ += '"';
      Base64(text_, v);
      text_ += '"';
    } else {
      text_ += "bytes(";
      HexBytes(text_, v);
      text_ += ')';
    }
  }
  // JSON: {"encoded": <base64>} and, when the bytes read as a time stamp,
  // "time". Plain: the type's name, the bytes in hex, then the time.
  void SelfEncoded(std::string_view typeName, std::string_view v) override {
    Element();
    std::optional<std::string> time;
    if (codec::Result<codec::Time> t = codec::readTimestamp(v); t.ok()) {
      time = Rfc3339(*t);
    }
    if (json_) {
      text_ += "{\"encoded\": \"";
      Base64(text_, v);
      text_ += '"';
      if (time) {
        text_ += ", \"time\": ";
        JsonString(text_, *time);
      }
      text_ += '}';
    } else {
      Name(typeName);
      text_ += '(';
      HexBytes(text_, v);
      text_ += ')';
      if (time) text_ += " " + *time;
    }
  }
  void Nil() override {
    Element();
    text_ += json_ ? "null" : "nil";
  }
  // JSON: {"name": <registered name>, "value": <value>}. Plain:
  // "<name> = <value>".
  void BeginInterface(std::string_view name, std::string_view) override {
    Element();
    Head("name", name, " = ");
    frames_.push_back({Frame::kInterface, true});
  }
  void EndInterface() override {
    frames_.pop_back();
    if (json_) text_ += '}';
  }

 private:
  struct Frame {
    enum Kind : uint8_t { kRecord, kList, kMap, kInterface };
    Kind kind;
    bool empty;  // nothing inside yet
  };

  // A name the peer chose, for the plain form: escaped, "(no name)" when
  // empty.
  void Name(std::string_view name) {
    if (name.empty()) {
      text_ += "(no name)";
    } else {
      Escaped(text_, name, false);
    }
  }
  // What comes before a value that is shown with a name. JSON: the object
  // {"<key>": <name>, "value": (closed after the value); plain: the name
  // and `plainSeparator`.
  void Head(std::string_view key, std::string_view name,
            std::string_view plainSeparator) {
    if (json_) {
      text_ += "{\"";
      text_ += key;
      text_ += "\": ";
      JsonString(text_, name);
      text_ += ", \"value\": ";
    } else {
      Name(name);
      text_ += plainSeparator;
    }
  }
  // Indentation stops growing at kMaxIndentLevels, so that a deep value
  // (a few bytes a level) cannot make the output grow with the square of
  // its depth; deeper lines say their level instead.
  void NewLine(std::size_t depth) {
    text_ += '\n';
    text_.append(2 * std::min(depth, kMaxIndentLevels), ' ');
    if (depth > kMaxIndentLevels) {
      text_.append("(depth ").append(std::to_string(depth)).append(") ");
    }
  }
  // Before any value: inside a list, the separator from the one before.
  void Element() {
    if (frames_.empty() || frames_.back().kind != Frame::kList) return;
    Frame& f = frames_.back();
    if (json_) {
      if (!f.empty) text_ += ", ";
    } else {
      NewLine(indent_);
    }
    f.empty = false;
  }
  void Open(Frame::Kind kind, std::string_view bracket) {
    Element();
    text_ += bracket;
    frames_.push_back({kind, true});
    ++indent_;
  }
  void Close(std::string_view bracket) {
    const bool empty = frames_.back().empty;
    frames_.pop_back();
    --indent_;
    if (!json_ && !empty) NewLine(indent_);
    text_ += bracket;
  }

  bool json_;
  std::string text_;
  std::vector<Frame> frames_;
  // Containers open; a dynamically typed value adds a frame, not a level.
  std::size_t indent_ = 0;
};

}  // namespace

BufferedFdInput::BufferedFdInput(int fd)
    : fd_(fd), buf_(std::make_unique<char[]>(kBuffer)) {}

bool BufferedFdInput::Fill() {
  pos_ = end_ = 0;
  if (!failure_.ok()) return false;
  base::Result<std::size_t> n = base::ReadSome(fd_, buf_.get(), kBuffer);
  if (!n.ok()) failure_ = n.status();
  if (!n.ok() || *n == 0) return false;
  end_ = *n;
  return true;
}

codec::Status BufferedFdInput::Read(char* dst, std::size_t size,
                                    std::size_t* got) {
  *got = 0;
  if (pos_ == end_ && failure_.ok()) {
    // Large reads (message bodies) go straight to their place.
    if (size >= kBuffer) {
      base::Result<std::size_t> n = base::ReadSome(fd_, dst, size);
      if (n.ok()) {
        *got = *n;
        return {};
      }
      failure_ = n.status();
    } else {
      Fill();
    }
  }
  if (!failure_.ok()) return std::exchange(failure_, codec::Status());
  *got = std::min(size, end_ - pos_);
  std::memcpy(dst, buf_.get() + pos_, *got);
  pos_ += *got;
  return {};
}

bool BufferedFdInput::AtEnd() {
  if (pos_ < end_) return false;
  return !Fill() && failure_.ok();
}

int Dump(Input& in, Format format, const Write& out, const Write& err) {
  codec::ValueDecoder decoder(in);
  Printer printer(format);
  while (!in.AtEnd()) {
    if (codec::Status s = decoder.WalkValue(printer); !s.ok()) {
      err(s.text() + "\n");
      return 1;
    }
    out(printer.text());
  }
  return 0;
}

std::string_view PlainFormHelp() {
  return R"help(Plain form: each value starts a line with its remote type name, a colon and
the value; what nests is indented by two spaces a level, up to 64 levels;
deeper lines start with their level instead, "(depth 65) ".
  record       { then one "Field: value" a line, then }; only the fields
               present on the stream, in stream order
  list, array  [ then one element a line, then ]
  map          { then one "key => value" a line, then }
  text         in double quotes; \" \\ \n \r \t, and \xNN for control
               bytes and bytes that are not UTF-8 (\u00NN for C1 controls)
  byte string  bytes(01 02 ff)
  integer      decimal;  boolean: true or false
  float        the shortest decimal that reads back exactly; NaN, +Inf, -Inf
  complex      (re, im)
  self-encoded its type name and bytes in hex, Time(01 00 ...), then the time
               in RFC 3339 when the bytes are a valid time stamp
  dynamically  nil, or "<registered name> = <value>"
  typed
Names are escaped like texts, without quotes; an empty one is "(no name)".)help";
}

}  // namespace chatrpc::dump
