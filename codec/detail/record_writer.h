#pragma once
// Not API: installed only because CHATRPC_RECORD (codec/record.h) expands to
// it. Writing records whose fields are known at compile time. CHATRPC_RECORD
// gives each record a WriteFields that hands its members, in order, to a
// RecordWriter; the encoder reaches it through LocalType::putRecords. Texts,
// times, booleans, integers and floats are written here, inline, with no
// look-up of their kind; other members (lists, maps, optionals, nested
// records) go through the encoder's general path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/detail/timestamp.h"
#include "codec/detail/wire.h"
#include "codec/local_type.h"

namespace chatrpc::codec::internal {

// The message being built: kReservedBytes, then the body. Kept across
// messages; grows by doubling. It has no room until the first message
// (Ready), and none again once released, so an idle stream holds none.
//
// Writers keep their position in a local char* rather than in the buffer:
// bytes stored through a char pointer may alias any object, so a position
// held in a member would be reloaded and stored again after every byte. They
// ask Room once for a group of small writes (a field's delta, count and
// bytes) and then write them without further checks.
class MessageBuffer {
 public:
  // Makes the initial room, if there is none, before a message is begun.
  void Ready() {
    if (buf_ == nullptr) Grow(nullptr, kInitialBytes);
  }
  // Where a body starts; the kReservedBytes in front take the byte count.
  // REQUIRES: Ready() since the last Release().
  char* body() { return buf_.get() + kReservedBytes; }
  // `at` (a position in this buffer) when n bytes fit from there, else the
  // same position in the grown buffer; bytes before `at` are kept.
  char* Room(char* at, std::size_t n) {
    if (static_cast<std::size_t>(end_ - at) < n) [[unlikely]] {
      return Grow(at, n);
    }
    return at;
  }
  // Gives back the room of an unusually large message once a much smaller
  // one follows, so that a long-lived stream (a server holds thousands) does
  // not keep its largest message's room for life, while a stream of large
  // messages keeps its buffer instead of growing it again each time.
  void ShrinkAfter(std::size_t used) {
    if (capacity() > kKeepBytes && used < capacity() / 4) {
      Grow(nullptr, kInitialBytes, /*shrink=*/true);
    }
  }
  // Gives back all the room, for a stream gone idle.
  void Release() {
    buf_.reset();
    end_ = nullptr;
  }

 private:
  // Room for a call's header or a short reply; more grows by doubling. A
  // stream keeps this much while it is busy, so it stays small: a server
  // holds thousands of streams.
  static constexpr std::size_t kInitialBytes = 256;
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  // Out of line: it runs a few times per stream, and inlined at each Room it
  // would crowd the loops that call Room.
  [[gnu::noinline]] char* Grow(char* at, std::size_t n, bool shrink = false) {
    const std::size_t used = at == nullptr ? 0 : at - buf_.get();
    const std::size_t cap = shrink ? n : std::max(used + n, 2 * capacity());
    auto grown = std::make_unique_for_overwrite<char[]>(cap);
    if (used > 0) std::memcpy(grown.get(), buf_.get(), used);
    buf_ = std::move(grown);
    end_ = buf_.get() + cap;
    return buf_.get() + used;
  }
  std::size_t capacity() const { return end_ - buf_.get(); }

  std::unique_ptr<char[]> buf_;
  char* end_ = nullptr;
};

// Room a field's delta and a byte count may need, each at most the 9 bytes of
// the unsigned form.
inline constexpr std::size_t kMaxDeltaAndCount = 2 * kReservedBytes;
// Room a Time field may need: its delta, its byte count (one byte) and the
// largest form.
inline constexpr std::size_t kMaxTimeField = kReservedBytes + 1 + kMaxTimestamp;

// The primitive forms, written at a position with room for them (9 bytes for
// a number, and the text's size for a text); each returns where it ended.
inline char* PutUintAt(char* at, uint64_t v) { return at + EncodeUint(v, at); }
inline char* PutTextAt(char* at, std::string_view text) {
  at = PutUintAt(at, text.size());
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
// A Time's byte count (one byte: 15 or 16) and its form; at needs room for
// 1 + kMaxTimestamp bytes. nullptr when the zone's offset cannot be written
// (kTimestampZoneOffset).
inline char* PutTimeFormAt(char* at, const Time& t) {
  const std::size_t n = EncodeTimestamp(t, at + 1);
  if (n == 0) return nullptr;
  at[0] = static_cast<char>(n);
  return at + 1 + n;
}

// The encoder as a record writer sees it: the message being built, and the
// general path for members of other kinds.
class EncodeContext {
 public:
  MessageBuffer msg;

  // Writes a record field of `type` holding v after its delta, unless v is
  // its kind's zero value: then returns `at` unchanged. nullptr after a
  // failure, which the encoder keeps.
  virtual char* PutOtherField(const LocalType& type, const void* v,
                              std::size_t delta, char* at) = 0;
  // Keeps kTimestampZoneOffset as the failure.
  virtual void FailTime() = 0;

 protected:
  ~EncodeContext() = default;
};

// Writes one record's members in order as (delta, value) pairs, leaving out
// those that hold their zero value. A failure is remembered and reported by
// End; the members after it are still written (into room already asked
// for), and then dropped with the whole message.
class RecordWriter {
 public:
  RecordWriter(EncodeContext& ctx, char* at) : ctx_(ctx), at_(at) {}

  void Field(const std::string& text) {
    if (text.empty()) {
      ++delta_;
      return;
    }
    char* at = ctx_.msg.Room(at_, kMaxDeltaAndCount + text.size());
    at_ = PutTextAt(PutUintAt(at, delta_), text);
    delta_ = 1;
  }

  void Field(const Time& t) {
    if (t.IsZero()) {
      ++delta_;
      return;
    }
    char* at = PutUintAt(ctx_.msg.Room(at_, kMaxTimeField), delta_);
    if (char* end = PutTimeFormAt(at, t); end != nullptr) [[likely]] {
      at_ = end;
    } else {
      ctx_.FailTime();
      failed_ = true;
    }
    delta_ = 1;
  }

  template <class F>
  void Field(const F& v) {
    if constexpr (std::is_same_v<F, bool> || std::is_integral_v<F>) {
      if (v == 0) {
        ++delta_;
        return;
      }
      char* at = PutUintAt(ctx_.msg.Room(at_, kMaxDeltaAndCount), delta_);
      if constexpr (std::is_same_v<F, bool>) {
        *at++ = 1;
      } else if constexpr (std::is_signed_v<F>) {
        at = PutUintAt(at, FoldInt(v));
      } else {
        at = PutUintAt(at, v);
      }
      at_ = at;
      delta_ = 1;
    } else if constexpr (std::is_same_v<F, float> ||
                         std::is_same_v<F, double>) {
      if (v == 0) {  // -0 too; a NaN is written
        ++delta_;
        return;
      }
      char* at = PutUintAt(ctx_.msg.Room(at_, kMaxDeltaAndCount), delta_);
      at_ = PutUintAt(at, FloatBits(v));
      delta_ = 1;
    } else {
      Other(TypeOf<F>::Get(), &v);
    }
  }

  // Writes the record's end; the position after it, or nullptr when a
  // member failed.
  char* End() {
    char* at = ctx_.msg.Room(at_, 1);
    *at++ = 0;
    return failed_ ? nullptr : at;
  }

 private:
  void Other(const LocalType& type, const void* v) {
    char* at = ctx_.PutOtherField(type, v, delta_, at_);
    if (at == nullptr) {
      failed_ = true;
    } else if (at != at_) {
      at_ = at;
      delta_ = 1;
      return;
    }
    ++delta_;
  }

  EncodeContext& ctx_;
  char* at_;
  // The member's number minus that of the last member written (-1 before
  // the first).
  std::size_t delta_ = 1;
  bool failed_ = false;
};

// Writes n records of type T lying one after another from `first`.
template <class T>
char* PutRecords(EncodeContext& ctx, const void* first, std::size_t n,
                 char* at) {
  const T* record = static_cast<const T*>(first);
  for (std::size_t i = 0; i < n; ++i) {
    RecordWriter w(ctx, at);
    TypeOf<T>::WriteFields(w, record[i]);
    at = w.End();
    if (at == nullptr) return nullptr;
  }
  return at;
}

}  // namespace chatrpc::codec::internal
