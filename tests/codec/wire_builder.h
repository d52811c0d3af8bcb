#pragma once
// Streams written by hand, the way a peer with types of its own would write
// them: its own ids, description records laid out field by field, values of
// kinds the client has no local type for. Built from the primitive forms in
// codec/detail/wire.h only, never through the encoder, so that a mistake
// shared by the encoder and the decoder cannot hide.
//
// A description message body is -id followed by a TypeDescription record:
//   <delta to the alternative> <that alternative's record> 00
// where every description record is (delta, value) pairs ended by 00 and
// the identity (name, id) is always written. The worked example's Request
// description is Frame(RecordDesc(64, "Request", {{"ServiceMethod", 6},
// {"Seq", 3}})).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "codec/codec.h"
#include "codec/detail/wire.h"
#include "codec/internal/descriptions.h"

namespace chatrpc::codec::testutil {

// A status as text for EXPECT_EQ: "ok" for success.
inline std::string Text(const Status& s) { return s.ok() ? "ok" : s.text(); }

// A failure text behind the value stream's prefix.
inline std::string P(std::string_view text) {
  return std::string(kPrefix) + std::string(text);
}

// The process-wide id of T, assigned now if it has none.
template <class T>
TypeId IdOf() {
  return internal::Register(TypeOf<T>::Get()).id;
}

// Reads one value of type T from the given bytes, on a fresh decoder.
template <class T>
Status ReadFrom(std::string_view bytes, T& holder) {
  StringSource src{std::string(bytes)};
  ValueDecoder dec(src);
  return dec.ReadValue(holder);
}

// What a fresh encoder writes for v: the descriptions v needs, then the
// value message.
template <class T>
std::string Written(const T& v) {
  StringSink sink;
  ValueEncoder enc(sink);
  EXPECT_EQ(Text(enc.WriteValue(v)), "ok");
  return sink.data;
}

// Byte-level writer for bodies.
class Body {
 public:
  Body& Uint(uint64_t v) {
    internal::PutUint(s_, v);
    return *this;
  }
  Body& Int(int64_t v) {
    internal::PutInt(s_, v);
    return *this;
  }
  Body& Text(std::string_view t) {
    Uint(t.size());
    s_.append(t);
    return *this;
  }
  Body& Raw(std::string_view bytes) {
    s_.append(bytes);
    return *this;
  }
  // A record field: the delta from the last written field number, then the
  // value, which the caller appends.
  Body& Delta(uint64_t d) { return Uint(d); }
  Body& End() { return Uint(0); }
  const std::string& str() const { return s_; }
  operator std::string() const { return s_; }  // NOLINT: reads naturally

 private:
  std::string s_;
};

// The byte count and the body.
inline std::string Frame(std::string_view body) {
  std::string out;
  internal::PutUint(out, body.size());
  out.append(body);
  return out;
}
inline std::string Frame(const Body& body) { return Frame(body.str()); }

// TypeIdentity {name, id}: each written only when not zero.
inline void PutIdentity(Body& b, std::string_view name, TypeId id) {
  int64_t last = -1;
  if (!name.empty()) {
    b.Delta(1).Text(name);
    last = 0;
  }
  if (id != 0) b.Delta(static_cast<uint64_t>(1 - last)).Int(id);
  b.End();
}

// The alternatives of a TypeDescription, numbered as on the wire.
enum class Alt { kArray = 0, kList, kRecord, kMap, kSelf, kByteForm, kText };

struct FieldDesc {
  std::string name;
  TypeId id;
};

inline Body DescHead(TypeId id, Alt alt) {
  Body b;
  b.Int(-static_cast<int64_t>(id));
  b.Delta(static_cast<uint64_t>(alt) + 1);
  return b;
}

inline std::string RecordDesc(TypeId id, std::string_view name,
                              const std::vector<FieldDesc>& fields) {
  Body b = DescHead(id, Alt::kRecord);
  b.Delta(1);
  PutIdentity(b, name, id);
  if (!fields.empty()) {
    b.Delta(1).Uint(fields.size());
    for (const FieldDesc& f : fields) {
      int64_t last = -1;
      if (!f.name.empty()) {
        b.Delta(1).Text(f.name);
        last = 0;
      }
      if (f.id != 0) b.Delta(static_cast<uint64_t>(1 - last)).Int(f.id);
      b.End();
    }
  }
  return b.End().End();
}

inline std::string ListDesc(TypeId id, std::string_view name, TypeId elem) {
  Body b = DescHead(id, Alt::kList);
  b.Delta(1);
  PutIdentity(b, name, id);
  return b.Delta(1).Int(elem).End().End();
}

inline std::string ArrayDesc(TypeId id, std::string_view name, TypeId elem,
                             int64_t length) {
  Body b = DescHead(id, Alt::kArray);
  b.Delta(1);
  PutIdentity(b, name, id);
  return b.Delta(1).Int(elem).Delta(1).Int(length).End().End();
}

inline std::string MapDesc(TypeId id, std::string_view name, TypeId key,
                           TypeId elem) {
  Body b = DescHead(id, Alt::kMap);
  b.Delta(1);
  PutIdentity(b, name, id);
  return b.Delta(1).Int(key).Delta(1).Int(elem).End().End();
}

// alt: kSelf, kByteForm or kText.
inline std::string SelfDesc(TypeId id, std::string_view name, Alt alt) {
  Body b = DescHead(id, alt);
  b.Delta(1);
  PutIdentity(b, name, id);
  return b.End().End();
}

// The byte form of a Time written by hand from its layout: version, seconds,
// nanoseconds, minutes (-1 for UTC) and, for version 2, the seconds left.
inline std::string TimeBytes(int64_t seconds, int32_t nanos, int16_t minutes,
                             int rest = 0) {
  std::string out(1, static_cast<char>(rest != 0 ? 2 : 1));
  for (int i = 7; i >= 0; --i) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(seconds) >> (8 * i)));
  }
  for (int i = 3; i >= 0; --i) {
    out.push_back(static_cast<char>(static_cast<uint32_t>(nanos) >> (8 * i)));
  }
  out.push_back(static_cast<char>(static_cast<uint16_t>(minutes) >> 8));
  out.push_back(static_cast<char>(minutes));
  if (rest != 0) out.push_back(static_cast<char>(rest));
  return out;
}

// A source that hands out at most `chunk` bytes per read and is not cheap,
// so the decoder reads through its own buffer, as it does from a socket.
class TrickleSource : public ByteSource {
 public:
  TrickleSource(std::string bytes, std::size_t chunk)
      : data_(std::move(bytes)), chunk_(chunk) {}
  Status Read(char* dst, std::size_t size, std::size_t* got) override {
    *got = std::min({size, chunk_, data_.size() - pos_});
    data_.copy(dst, *got, pos_);
    pos_ += *got;
    return {};
  }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace chatrpc::codec::testutil
