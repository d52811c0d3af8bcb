#pragma once
// The reading end's state, shared by the decoder's three files: decoder.cc
// takes messages and descriptions in; decode.cc reads values into local
// types; walk.cc walks values by their remote types alone (skipping, and
// ValueDecoder::WalkValue).
//
// The reader takes each message whole into one body buffer, then walks it.
// Description messages are decoded into TypeDescriptions and kept by id for
// the life of the stream, each shared with the streams that received an equal
// one. A value of a record type is decoded through a plan
// built once per (local type, remote id): for each remote field number, the
// local field it fills or nothing (the field is skipped by its remote type).
// Everything else travels in the singleton form: a zero delta, then the value.
//
// Hostile input: every count is checked against the bytes left in the current
// message before anything is allocated for it; bodies of 10 MiB or more are
// read in 10 MiB pieces; types and values nest at most kMaxNesting deep.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "codec/codec.h"
#include "codec/detail/timestamp.h"
#include "codec/detail/wire.h"
#include "codec/internal/matching.h"
#include "codec/internal/peer_types.h"

namespace chatrpc::codec {

struct ValueDecoder::State {
  using Plan = internal::Plan;
  using RemoteField = internal::RemoteField;
  using RemoteType = internal::RemoteType;

  static constexpr std::size_t kReadBuffer = 4096;
  static std::string P(std::string_view text) {
    return std::string(kPrefix) + std::string(text);
  }
  // The largest delta that stays inside a record of `count` fields after field
  // number `field` (-1 before the first). Deltas are compared with it before
  // they are added, so that a huge one cannot wrap the field number.
  static uint64_t FieldsAfter(int64_t field, std::size_t count) {
    return static_cast<uint64_t>(static_cast<int64_t>(count) - 1 - field);
  }

  // The visitor of a plain skip, which the walk never calls.
  struct NoVisit {};
  template <class V>
  static constexpr bool kVisits = !std::is_same_v<V, NoVisit>;

  State(ByteSource& s, DecoderLimits l) : src(s), limits(l) {
    if (!src.Cheap()) rbuf = std::make_unique<char[]>(kReadBuffer);
  }

  ByteSource& src;
  DecoderLimits limits;
  // Read buffer in front of the source (absent for a cheap source).
  std::unique_ptr<char[]> rbuf;
  std::size_t rpos = 0;
  std::size_t rend = 0;
  // The current message's body, and its unread bytes [p, end).
  std::unique_ptr<char[]> body;
  std::size_t bodyCap = 0;
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  // How many dynamically typed values' counted bytes the reader is inside:
  // `end` is then the end of those bytes, not of the message, and callers
  // up the stack hold positions in the message.
  int counted = 0;

  internal::PeerTypes peer;
  internal::Matcher matcher{peer};

  // The failure of the current operation; empty while there is none.
  std::string err;

  // Failures are built out of line: the walkers below recurse as deep as
  // values nest, so their frames must not hold temporaries for error texts.
  [[gnu::noinline]] bool Fail(std::string text) {
    if (err.empty()) err = std::move(text);
    return false;
  }
  [[gnu::noinline]] bool FailText(std::string_view text) {
    return Fail(std::string(text));
  }
  [[gnu::noinline]] bool FailPrefixed(std::string_view text) {
    return Fail(P(text));
  }
  [[gnu::noinline]] bool UintTooLong(std::size_t n) {
    return Fail(P(UintTooLongText(n, Left())));
  }
  [[gnu::noinline]] bool BytesTooLong(uint64_t n) {
    return Fail(P(ByteCountTooLongText(n, Left())));
  }
  [[gnu::noinline]] bool UndefinedType(TypeId id) {
    return Fail(P(UndefinedTypeText(id)));
  }
  [[gnu::noinline]] bool ArrayCountDiffers(uint64_t count, int64_t length) {
    return Fail(P(ArrayCountDiffersText(count, length)));
  }

  // --- source ---------------------------------------------------------
  enum class Got { kOk, kEnded, kFailed };
  Got ReadFull(char* dst, std::size_t n);
  // ReadFull for bytes inside a message, where the end of the stream is
  // kUnexpectedEOF.
  bool ReadInside(char* dst, std::size_t n) {
    switch (ReadFull(dst, n)) {
      case Got::kOk:
        return true;
      case Got::kEnded:
        return FailText(kUnexpectedEOF);
      case Got::kFailed:
        return false;
    }
    return false;
  }
  bool NextMessage(bool afterDescriptions);
  void Reserve(std::size_t n, std::size_t keep);

  // --- body primitives ----------------------------------------------------
  std::size_t Left() const { return static_cast<std::size_t>(end - p); }
  // A single byte below 0x80 is the common case and stays inline.
  bool ReadUint(uint64_t* v) {
    if (p < end && *p < 0x80) {
      *v = *p++;
      return true;
    }
    return ReadLongUint(v);
  }
  bool ReadLongUint(uint64_t* v);
  bool ReadInt(int64_t* v) {
    uint64_t u = 0;
    if (!ReadUint(&u)) return false;
    *v = internal::UnfoldInt(u);
    return true;
  }
  bool ReadBytes(std::string_view* out) {
    uint64_t n = 0;
    if (!ReadUint(&n)) return false;
    if (n > Left()) return BytesTooLong(n);
    *out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
  bool ReadString(std::string* dst) {
    std::string_view s;
    if (!ReadBytes(&s)) return false;
    dst->assign(s);
    return true;
  }
  // A self-encoded Time: its byte count and form. On failure *dst is kept.
  bool ReadTime(Time* dst) {
    std::string_view s;
    if (!ReadBytes(&s)) return false;
    const std::string_view failed = internal::DecodeTimestamp(s, dst);
    return failed.empty() || FailText(failed);
  }

  // --- types --------------------------------------------------------------
  const RemoteType* Remote(TypeId id) const { return peer.Find(id); }
  // Whether values of a remote type can be walked: it is known, has an
  // alternative, and is not a reserved id.
  static bool Skippable(const RemoteType* t) {
    return t != nullptr && t->alt != RemoteType::Alt::kNone &&
           t->alt != RemoteType::Alt::kReserved;
  }
  const Plan* PlanFor(const LocalType& local, TypeId remote) {
    std::string failed;
    const Plan* plan = matcher.PlanFor(local, remote, &failed);
    if (plan == nullptr) Fail(P(failed));
    return plan;
  }
  bool ReceiveDescription(int64_t id);
  // Inside a dynamically typed value, after its name: takes in the
  // descriptions it brings and reads its concrete type's id.
  bool ReadConcreteId(TypeId* id);
  bool Prepare(TypeId id, int depth);

  // --- values -------------------------------------------------------------
  // The one walk over a record's (delta, value) pairs, for decoding and for
  // skipping: hands each field number to readField, which reads its value.
  // A message that ends before the terminator ends the record.
  template <class ReadField>
  bool WalkFields(std::size_t count, std::string_view negativeDelta,
                  ReadField readField) {
    int64_t field = -1;
    while (p < end) {
      uint64_t delta = 0;
      if (!ReadUint(&delta)) return false;
      if (delta >= (uint64_t{1} << 63)) return FailPrefixed(negativeDelta);
      if (delta == 0) return true;
      if (delta > FieldsAfter(field, count)) {
        return FailPrefixed(kFieldOutOfBounds);
      }
      field += static_cast<int64_t>(delta);
      if (!readField(static_cast<std::size_t>(field))) return false;
    }
    return true;
  }
  bool ReadValueMessage(TypeId* id);
  bool TakeDescription(TypeId typeId);
  bool DecodeValue(const LocalType& local, TypeId remote, void* dst,
                   std::string_view name, bool element, int depth);
  bool DecodeRecord(const Plan& plan, void* dst, int depth);
  bool DecodeList(const LocalType& local, TypeId remote, void* dst,
                  std::string_view name, int depth);
  bool DecodeArray(const LocalType& local, TypeId remote, void* dst,
                   std::string_view name, int depth);
  bool DecodeMap(const LocalType& local, TypeId remote, void* dst,
                 std::string_view name, int depth);
  bool DecodeInterface(Any* dst, int depth);
  // A value of remote id into a holder of local type, as a top-level value
  // of its type is written: a record, or a singleton after its zero delta.
  bool DecodeTop(const LocalType* local, void* dst, TypeId id, int depth);
  // Skipping: the walk below with a visitor it never calls.
  bool Skip(TypeId id, int depth) {
    NoVisit none;
    return Walk(id, depth, none);
  }
  // Walks one value of a remote type, telling v what it meets.
  template <class V>
  bool Walk(TypeId id, int depth, V& v);
  // Reads up to the next value message and finds its remote type. An id
  // that cannot be walked fails before the singleton's delta is read.
  bool StartWalk(TypeId* id, const RemoteType** t) {
    err.clear();
    if (!ReadValueMessage(id)) return false;
    *t = Remote(*id);
    return Skippable(*t) || UndefinedType(*id);
  }
  // The value in a top-level position: a record as itself, any other kind
  // after its zero delta. REQUIRES: Skippable(t), t == Remote(id).
  template <class V>
  bool WalkTop(TypeId id, const RemoteType* t, int depth, V& v);
  // Out of line: inlined, its locals would widen every frame of the walk.
  template <class V>
  [[gnu::noinline]] bool WalkInterface(int depth, V& v);
  // Every element takes at least one byte, so a count beyond the bytes left
  // cannot be met; checking first keeps a false count from claiming memory
  // or a long walk over nothing.
  bool CountFits(uint64_t count) {
    return count <= Left() || ListTooLong(count);
  }
  [[gnu::noinline]] bool ListTooLong(uint64_t count) {
    return Fail(P(ListTooLongText(count)));
  }
};

}  // namespace chatrpc::codec
