// ValueDecoder: the reading end of a value stream.
//
// The reader takes each message whole into one body buffer, then walks it.
// Description messages are decoded into TypeDescriptions and kept by id for
// the life of the stream. A value of a record type is decoded through a plan
// built once per (local type, remote id): for each remote field number, the
// local field it fills or nothing (the field is skipped by its remote type).
// Everything else travels in the singleton form: a zero delta, then the value.
//
// Hostile input: every count is checked against the bytes left in the current
// message before anything is allocated for it; bodies of 10 MiB or more are
// read in 10 MiB pieces; types and values nest at most kMaxNesting deep.

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "codec/internal/framing.h"
#include "codec/internal/matching.h"
#include "codec/internal/peer_types.h"
#include "codec/internal/timestamp.h"
#include "codec/internal/wire.h"

namespace codec {
namespace {

namespace ci = internal;

std::string P(std::string_view text) {
  return std::string(kPrefix) + std::string(text);
}

constexpr std::size_t kReadBuffer = 4096;

using ci::Plan;
using ci::RemoteField;
using ci::RemoteType;

// The largest delta that stays inside a record of `count` fields after field
// number `field` (-1 before the first). Deltas are compared with it before
// they are added, so that a huge one cannot wrap the field number.
uint64_t FieldsAfter(int64_t field, std::size_t count) {
  return static_cast<uint64_t>(static_cast<int64_t>(count) - 1 - field);
}

// Stores v into the integer field at dst when it fits the field's width.
template <class Field, class Wide>
bool StoreFitting(Wide v, void* dst) {
  if (!std::in_range<Field>(v)) return false;
  *static_cast<Field*>(dst) = static_cast<Field>(v);
  return true;
}

// Stores v into the integer field of `width` bytes at dst (the types give the
// field's signedness); false when it does not fit.
template <class I8, class I16, class I32, class I64, class Wide>
bool StoreByWidth(uint8_t width, Wide v, void* dst) {
  switch (width) {
    case 1:
      return StoreFitting<I8>(v, dst);
    case 2:
      return StoreFitting<I16>(v, dst);
    case 4:
      return StoreFitting<I32>(v, dst);
    default:
      return StoreFitting<I64>(v, dst);
  }
}

// Stores v into the float field of `width` bytes at dst; false when it is
// finite and too large for the field.
bool StoreFloat(uint8_t width, double v, void* dst) {
  if (width == 8) {
    *static_cast<double*>(dst) = v;
    return true;
  }
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
  *static_cast<float*>(dst) = static_cast<float>(v);
  return true;
}

// The visitor of a plain skip, which the walk never calls.
struct NoVisit {};
template <class V>
constexpr bool kVisits = !std::is_same_v<V, NoVisit>;

}  // namespace

struct ValueDecoder::State {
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

  ci::PeerTypes peer;
  ci::Matcher matcher{peer};
  // Received ids whose nested types have all been checked for skipping.
  std::unordered_set<TypeId> prepared;
  std::unordered_set<TypeId> preparing;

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
    return Fail(P(kUintTooLong(n, Left())));
  }
  [[gnu::noinline]] bool BytesTooLong(uint64_t n) {
    return Fail(P(kByteCountTooLong(n, Left())));
  }
  [[gnu::noinline]] bool UndefinedType(TypeId id) {
    return Fail(P(kUndefinedType(id)));
  }
  [[gnu::noinline]] bool ArrayCountDiffers(uint64_t count, int64_t length) {
    return Fail(P(kArrayCountDiffers(count, length)));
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
    *v = ci::UnfoldInt(u);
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
    const std::string_view failed = ci::DecodeTimestamp(s, dst);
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
    return Fail(P(kListTooLong(count)));
  }
};

ValueDecoder::State::Got ValueDecoder::State::ReadFull(char* dst,
                                                       std::size_t n) {
  while (n > 0) {
    if (rbuf && rpos < rend) {
      const std::size_t k = std::min(n, rend - rpos);
      std::memcpy(dst, rbuf.get() + rpos, k);
      rpos += k;
      dst += k;
      n -= k;
      continue;
    }
    std::size_t got = 0;
    // Small reads go through the read buffer; large ones straight to dst.
    const bool buffered = rbuf && n < kReadBuffer;
    Status s = buffered ? src.Read(rbuf.get(), kReadBuffer, &got)
                        : src.Read(dst, n, &got);
    if (!s.ok()) {
      Fail(s.text());
      return Got::kFailed;
    }
    if (got == 0) return Got::kEnded;
    if (buffered) {
      rpos = 0;
      rend = got;
    } else {
      dst += got;
      n -= got;
    }
  }
  return Got::kOk;
}

void ValueDecoder::State::Reserve(std::size_t n, std::size_t keep) {
  if (n <= bodyCap) return;
  const std::size_t cap = std::max(n, bodyCap * 2);
  auto grown = std::make_unique<char[]>(cap);
  if (keep > 0) std::memcpy(grown.get(), body.get(), keep);
  body = std::move(grown);
  bodyCap = cap;
}

bool ValueDecoder::State::NextMessage(bool afterDescriptions) {
  uint8_t first;
  switch (ReadFull(reinterpret_cast<char*>(&first), 1)) {
    case Got::kOk:
      break;
    case Got::kEnded:
      return Fail(std::string(afterDescriptions ? kUnexpectedEOF : kEOF));
    case Got::kFailed:
      return false;
  }
  // The count's bytes are gathered first, then read by the framing's rules.
  char count[ci::kReservedBytes];
  count[0] = static_cast<char>(first);
  const std::size_t countSize = std::max<std::size_t>(ci::UintSize(first), 1);
  if (countSize > 1 && !ReadInside(count + 1, countSize - 1)) return false;
  std::size_t pos = 0;
  uint64_t n = 0;
  bool complete = false;
  if (Status s = ci::ReadMessageCount(std::string_view(count, countSize), &pos,
                                      limits, &n, &complete);
      !s.ok()) {
    return Fail(s.text());
  }
  // A message already in memory is walked where it lies.
  if (std::string_view lent; !rbuf && src.Lend(n, &lent)) {
    p = reinterpret_cast<const uint8_t*>(lent.data());
    end = p + n;
    return true;
  }
  std::size_t have = 0;
  while (have < n) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<uint64_t>(n - have, ci::kReadPiece));
    Reserve(have + piece, have);
    if (!ReadInside(body.get() + have, piece)) return false;
    have += piece;
  }
  p = reinterpret_cast<const uint8_t*>(body.get());
  end = p + n;
  return true;
}

bool ValueDecoder::State::ReadLongUint(uint64_t* v) {
  if (p >= end) return FailText(kUnexpectedEOF);
  const std::string_view left(reinterpret_cast<const char*>(p), Left());
  std::size_t pos = 0;
  switch (ci::ReadUint(left, &pos, v)) {
    case ci::UintRead::kOk:
      p += pos;
      return true;
    case ci::UintRead::kMalformed:
      return FailPrefixed(kUintOutOfRange);
    case ci::UintRead::kShort:
      break;
  }
  const std::size_t length = ci::UintSize(*p++) - 1;
  return UintTooLong(length);
}

bool ValueDecoder::State::ReceiveDescription(int64_t id) {
  if (id < kFirstUserTypeId || id > INT32_MAX ||
      peer.Received(static_cast<TypeId>(id))) {
    return FailPrefixed(kDuplicateType);
  }
  const LocalType& local = TypeOf<ci::TypeDescription>::Get();
  const Plan* plan = PlanFor(local, ci::kTypeDescriptionId);
  ci::TypeDescription d;
  if (plan == nullptr || !DecodeRecord(*plan, &d, 0)) return false;
  peer.Receive(static_cast<TypeId>(id), d);
  return true;
}

// Checks, once per received id, that every type it is made of is known and
// that it nests at most kMaxNesting deep. Cycles (a record holding a list of
// itself) are fine: a type met again while it is being checked passes.
bool ValueDecoder::State::Prepare(TypeId id, int depth) {
  if (id < kFirstUserTypeId || prepared.contains(id) ||
      preparing.contains(id)) {
    return true;
  }
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  const RemoteType* t = Remote(id);
  if (t == nullptr) {
    return UndefinedType(id);
  }
  preparing.insert(id);
  bool ok = true;
  switch (t->alt) {
    case RemoteType::Alt::kRecord:
      for (const RemoteField& f : t->fields) {
        if (!(ok = Prepare(f.id, depth + 1))) break;
      }
      break;
    case RemoteType::Alt::kMap:
      ok = Prepare(t->key, depth + 1) && Prepare(t->elem, depth + 1);
      break;
    case RemoteType::Alt::kList:
    case RemoteType::Alt::kArray:
      ok = Prepare(t->elem, depth + 1);
      break;
    default:
      break;
  }
  preparing.erase(id);
  if (ok) prepared.insert(id);
  return ok;
}

bool ValueDecoder::State::DecodeValue(const LocalType& local, TypeId remote,
                                      void* dst, std::string_view name,
                                      bool element, int depth) {
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  auto outOfRange = [&] {
    return Fail("value for \"" + std::string(element ? "element of " : "") +
                std::string(name) + "\" out of range");
  };
  switch (local.kind) {
    case Kind::kBool: {
      uint64_t v = 0;
      if (!ReadUint(&v)) return false;
      *static_cast<bool*>(dst) = v != 0;
      return true;
    }
    case Kind::kInt: {
      int64_t v = 0;
      return ReadInt(&v) && (StoreByWidth<int8_t, int16_t, int32_t, int64_t>(
                                 local.width, v, dst) ||
                             outOfRange());
    }
    case Kind::kUint: {
      uint64_t v = 0;
      return ReadUint(&v) &&
             (StoreByWidth<uint8_t, uint16_t, uint32_t, uint64_t>(local.width,
                                                                  v, dst) ||
              outOfRange());
    }
    case Kind::kString:
      return ReadString(static_cast<std::string*>(dst));
    case Kind::kTime:
      return ReadTime(static_cast<Time*>(dst));
    case Kind::kList:
      return DecodeList(local, remote, dst, name, depth);
    case Kind::kFloat: {
      uint64_t u = 0;
      return ReadUint(&u) &&
             (StoreFloat(local.width, ci::FloatFromBits(u), dst) ||
              outOfRange());
    }
    case Kind::kComplex: {
      uint64_t re = 0;
      uint64_t im = 0;
      auto* parts = static_cast<char*>(dst);
      return ReadUint(&re) && ReadUint(&im) &&
             ((StoreFloat(local.width, ci::FloatFromBits(re), parts) &&
               StoreFloat(local.width, ci::FloatFromBits(im),
                          parts + local.width)) ||
              outOfRange());
    }
    case Kind::kBytes: {
      std::string_view bytes;
      if (!ReadBytes(&bytes)) return false;
      local.ops.resize(dst, bytes.size());
      if (!bytes.empty()) {
        std::memcpy(const_cast<void*>(local.ops.at(dst, 0)), bytes.data(),
                    bytes.size());
      }
      return true;
    }
    case Kind::kArray:
      return DecodeArray(local, remote, dst, name, depth);
    case Kind::kMap:
      return DecodeMap(local, remote, dst, name, depth);
    case Kind::kInterface:
      return DecodeInterface(static_cast<Any*>(dst), depth);
    case Kind::kOptional:
      return DecodeValue(*local.elem, remote, local.ops.append(dst), name,
                         element, depth + 1);
    case Kind::kRecord: {
      const Plan* plan = PlanFor(local, remote);
      return plan != nullptr && DecodeRecord(*plan, dst, depth + 1);
    }
  }
  return false;
}

bool ValueDecoder::State::DecodeList(const LocalType& local, TypeId remote,
                                     void* dst, std::string_view name,
                                     int depth) {
  uint64_t count = 0;
  if (!ReadUint(&count)) return false;
  if (!CountFits(count)) return false;
  const TypeId elemId = Remote(remote)->elem;
  const LocalType& elem = *local.elem;
  local.ops.clear(dst);
  const Plan* plan = nullptr;
  if (elem.kind == Kind::kRecord) {
    plan = PlanFor(elem, elemId);
    if (plan == nullptr) return false;
  }
  // Elements are made in batches that fit in 10 MiB, as the bytes for them
  // arrive, and filled in place. A failure leaves the ones begun so far.
  const std::size_t room =
      ci::kReadPiece / std::max<std::size_t>(local.elemSize, 1);
  char* first = nullptr;
  uint64_t made = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (p >= end) {
      local.ops.resize(dst, i);
      return ListTooLong(count);
    }
    if (i == made) {
      made += std::min<uint64_t>(count - i, room);
      local.ops.resize(dst, made);
      first = const_cast<char*>(static_cast<const char*>(local.ops.at(dst, 0)));
    }
    void* e = first + i * local.elemSize;
    const bool ok = plan != nullptr
                        ? DecodeRecord(*plan, e, depth + 1)
                        : DecodeValue(elem, elemId, e, name, true, depth + 1);
    if (!ok) {
      local.ops.resize(dst, i + 1);
      return false;
    }
  }
  return true;
}

bool ValueDecoder::State::DecodeArray(const LocalType& local, TypeId remote,
                                      void* dst, std::string_view name,
                                      int depth) {
  uint64_t count = 0;
  if (!ReadUint(&count) || !CountFits(count)) return false;
  if (count != local.length) {
    return ArrayCountDiffers(count, static_cast<int64_t>(local.length));
  }
  if (count == 0) return true;
  const TypeId elemId = Remote(remote)->elem;
  const LocalType& elem = *local.elem;
  auto* first =
      const_cast<char*>(static_cast<const char*>(local.ops.at(dst, 0)));
  for (uint64_t i = 0; i < count; ++i) {
    if (p >= end) return ListTooLong(count);
    if (!DecodeValue(elem, elemId, first + i * local.elemSize, name, true,
                     depth + 1)) {
      return false;
    }
  }
  return true;
}

bool ValueDecoder::State::DecodeMap(const LocalType& local, TypeId remote,
                                    void* dst, std::string_view name,
                                    int depth) {
  uint64_t count = 0;
  if (!ReadUint(&count) || !CountFits(count)) return false;
  const RemoteType* r = Remote(remote);
  local.ops.clear(dst);
  struct Pairs {
    State* st;
    const LocalType* local;
    const RemoteType* remote;
    std::string_view name;
    int depth;
    uint64_t count;
  } pairs{this, &local, r, name, depth, count};
  return local.ops.readPairs(
      dst, count, &pairs,
      [](void* ctx, void* key) {
        const Pairs& x = *static_cast<Pairs*>(ctx);
        if (x.st->p >= x.st->end) return x.st->ListTooLong(x.count);
        // Text keys, the usual ones, go straight to their reader.
        if (x.local->key->kind == Kind::kString) {
          return x.st->ReadString(static_cast<std::string*>(key));
        }
        return x.st->DecodeValue(*x.local->key, x.remote->key, key, x.name,
                                 true, x.depth + 1);
      },
      [](void* ctx, void* elem) {
        const Pairs& x = *static_cast<Pairs*>(ctx);
        if (x.local->elem->kind == Kind::kFloat && x.local->elem->width == 8) {
          uint64_t u = 0;
          if (!x.st->ReadUint(&u)) return false;
          *static_cast<double*>(elem) = ci::FloatFromBits(u);
          return true;
        }
        return x.st->DecodeValue(*x.local->elem, x.remote->elem, elem, x.name,
                                 true, x.depth + 1);
      });
}

// A dynamically typed value (layout beside the encoder): the name picks the
// registered local type; the counted bytes are decoded as a top-level value
// of it, and bytes the value leaves unread inside the count are dropped.
bool ValueDecoder::State::DecodeInterface(Any* dst, int depth) {
  std::string_view name;
  if (!ReadBytes(&name)) return false;
  if (name.empty()) {
    *dst = Any();
    return true;
  }
  const ci::InterfaceType* reg = ci::InterfaceByName(name);
  if (reg == nullptr) return Fail(P(kInterfaceNameUnknown(name)));
  TypeId id = 0;
  for (;;) {
    int64_t raw = 0;
    if (!ReadInt(&raw)) return false;
    id = static_cast<TypeId>(raw);  // the low 32 bits count
    if (id >= 0) break;
    if (!ReceiveDescription(-static_cast<int64_t>(id))) return false;
  }
  uint64_t n = 0;
  if (!ReadUint(&n)) return false;
  if (n > Left()) return BytesTooLong(n);
  const uint8_t* const after = p + n;
  const uint8_t* const outer = end;
  end = after;
  std::shared_ptr<void> value = reg->make();
  const bool ok = DecodeTop(reg->type, value.get(), id, depth + 1);
  end = outer;
  p = after;
  if (ok) *dst = Any(reg->type, std::move(value));
  return ok;
}

bool ValueDecoder::State::DecodeRecord(const Plan& plan, void* dst, int depth) {
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  auto* base = static_cast<char*>(dst);
  // In locals: the texts written below could otherwise alias the plan.
  const ci::FieldPlan* const fields = plan.fields.data();
  return WalkFields(plan.fields.size(), kNegativeDelta, [&](std::size_t i) {
    const ci::FieldPlan& fp = fields[i];
    if (fp.local == nullptr) return Skip(fp.remote, depth + 1);
    // Texts and times, the chat's fields, go straight to their readers.
    void* at = base + fp.local->offset;
    switch (fp.kind) {
      case Kind::kString:
        return ReadString(static_cast<std::string*>(at));
      case Kind::kTime:
        return ReadTime(static_cast<Time*>(at));
      default:
        return DecodeValue(*fp.local->type, fp.remote, at, fp.local->name,
                           false, depth + 1);
    }
  });
}

// Every call on the visitor is under `if constexpr (kVisits<V>)`, so that a
// skip compiles to the walk alone: the cases it shares stay merged and its
// frames as small as they were before values could be visited.
template <class V>
bool ValueDecoder::State::Walk(TypeId id, int depth, V& v) {
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  uint64_t u = 0;
  std::string_view bytes;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      if (!ReadUint(&u)) return false;
      if constexpr (kVisits<V>) {
        if (id == kBoolId) v.Bool(u != 0);
        if (id == kIntId) v.Int(ci::UnfoldInt(u));
        if (id == kUintId) v.Uint(u);
        if (id == kFloatId) v.Float(ci::FloatFromBits(u));
      }
      return true;
    case kComplexId: {
      uint64_t im = 0;
      if (!ReadUint(&u) || !ReadUint(&im)) return false;
      if constexpr (kVisits<V>)
        v.Complex(ci::FloatFromBits(u), ci::FloatFromBits(im));
      return true;
    }
    case kBytesId:
    case kStringId:
      if (!ReadBytes(&bytes)) return false;
      if constexpr (kVisits<V>) {
        if (id == kBytesId) {
          v.Bytes(bytes);
        } else {
          v.Text(bytes);
        }
      }
      return true;
    case kInterfaceId:
      return WalkInterface(depth, v);
    default:
      break;
  }
  const RemoteType* t = Remote(id);
  if (!Skippable(t)) return UndefinedType(id);
  if (!Prepare(id, 0)) return false;
  switch (t->alt) {
    case RemoteType::Alt::kRecord:
      if constexpr (kVisits<V>) v.BeginRecord(t->name);
      if (!WalkFields(t->fields.size(), kSkipNegativeDelta, [&](std::size_t i) {
            if constexpr (kVisits<V>) v.Field(t->fields[i].name);
            return Walk(t->fields[i].id, depth + 1, v);
          })) {
        return false;
      }
      if constexpr (kVisits<V>) v.EndRecord();
      return true;
    case RemoteType::Alt::kList:
    case RemoteType::Alt::kArray:
    case RemoteType::Alt::kMap: {
      uint64_t count = 0;
      if (!ReadUint(&count) || !CountFits(count)) return false;
      if (t->alt == RemoteType::Alt::kArray &&
          count != static_cast<uint64_t>(t->length)) {
        return ArrayCountDiffers(count, t->length);
      }
      if constexpr (kVisits<V>) {
        if (t->alt == RemoteType::Alt::kList) v.BeginList(t->name, count);
        if (t->alt == RemoteType::Alt::kArray) v.BeginArray(t->name, count);
        if (t->alt == RemoteType::Alt::kMap) v.BeginMap(t->name, count);
      }
      for (uint64_t i = 0; i < count; ++i) {
        if (p >= end) return ListTooLong(count);
        if (t->alt == RemoteType::Alt::kMap) {
          if constexpr (kVisits<V>) v.MapKey();
          if (!Walk(t->key, depth + 1, v)) return false;
          if constexpr (kVisits<V>) v.MapValue();
        }
        if (!Walk(t->elem, depth + 1, v)) return false;
      }
      if constexpr (kVisits<V>) {
        if (t->alt == RemoteType::Alt::kList) v.EndList();
        if (t->alt == RemoteType::Alt::kArray) v.EndArray();
        if (t->alt == RemoteType::Alt::kMap) v.EndMap();
      }
      return true;
    }
    default:  // self-encoded in any of the three ways
      if (!ReadBytes(&bytes)) return false;
      if constexpr (kVisits<V>) v.SelfEncoded(t->name, bytes);
      return true;
  }
}

template <class V>
bool ValueDecoder::State::WalkTop(TypeId id, const RemoteType* t, int depth,
                                  V& v) {
  if (t->alt != RemoteType::Alt::kRecord) {
    uint64_t delta = 0;
    if (!ReadUint(&delta)) return false;
    if (delta != 0) return FailPrefixed(kNonZeroSingletonDelta);
  }
  return Walk(id, depth, v);
}

// A dynamically typed value: its concrete type's name (empty: absent), any
// descriptions it brings, the concrete type's id, then a byte count and the
// value's bytes, which are the value as it would be written at top level.
// A skip passes over those bytes; a visiting walk walks them, bounded by
// their count, and drops what follows the value inside them.
template <class V>
bool ValueDecoder::State::WalkInterface(int depth, V& v) {
  std::string_view name;
  if (!ReadBytes(&name)) return false;
  if (name.empty()) {
    if constexpr (kVisits<V>) v.Nil();
    return true;
  }
  TypeId id = 0;
  for (;;) {
    int64_t raw = 0;
    if (!ReadInt(&raw)) return false;
    id = static_cast<TypeId>(raw);  // the low 32 bits count
    if (id >= 0) break;
    if (!ReceiveDescription(-static_cast<int64_t>(id))) return false;
  }
  std::string_view bytes;
  if (!ReadBytes(&bytes)) return false;
  if constexpr (kVisits<V>) {
    const RemoteType* t = Remote(id);
    if (!Skippable(t)) return UndefinedType(id);
    const uint8_t* const after = p;
    const uint8_t* const messageEnd = end;
    p = reinterpret_cast<const uint8_t*>(bytes.data());
    end = p + bytes.size();
    v.BeginInterface(name, t->name);
    // A level of this kind takes three frames of the walk where a list or
    // a record takes one or two, so it counts as two levels of the bound:
    // 10,000 nested records fit in a thread's stack under the address
    // sanitizer, as many nested dynamic values did not.
    const bool ok = WalkTop(id, t, depth + 2, v);
    p = after;
    end = messageEnd;
    if (!ok) return false;
    v.EndInterface();
  }
  return true;
}

// Reads messages up to and including the next value message; takes in the
// descriptions on the way.
bool ValueDecoder::State::ReadValueMessage(TypeId* id) {
  p = end;  // what is left of the previous message is dropped
  bool afterDescriptions = false;
  for (;;) {
    if (!NextMessage(afterDescriptions)) return false;
    if (p == end) return FailText(kEOF);
    int64_t raw = 0;
    if (!ReadInt(&raw)) return false;
    const auto typeId = static_cast<TypeId>(raw);  // the low 32 bits count
    if (typeId >= 0) {
      *id = typeId;
      return true;
    }
    if (!TakeDescription(typeId)) return false;
    afterDescriptions = true;
  }
}

// The rest of a description message of id -typeId: one TypeDescription and
// nothing after it.
bool ValueDecoder::State::TakeDescription(TypeId typeId) {
  if (!ReceiveDescription(-static_cast<int64_t>(typeId))) return false;
  return p == end || FailText(kExtraData);
}

Status ValueDecoder::CheckDescription(std::string_view message) {
  StringSource src{std::string(message)};
  State st(src, DecoderLimits{});
  int64_t raw = 0;
  if (!st.NextMessage(false) || !st.ReadInt(&raw)) {
    return Status::Error(st.err);
  }
  const auto typeId = static_cast<TypeId>(raw);
  assert(typeId < 0);
  return st.TakeDescription(typeId) ? Status() : Status::Error(st.err);
}

ValueDecoder::ValueDecoder(ByteSource& source, DecoderLimits limits)
    : state_(std::make_unique<State>(source, limits)) {}
ValueDecoder::~ValueDecoder() = default;

bool ValueDecoder::State::DecodeTop(const LocalType* local, void* dst,
                                    TypeId id, int depth) {
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  const RemoteType* remote = Remote(id);
  const bool remoteRecord =
      remote != nullptr && remote->alt == RemoteType::Alt::kRecord;
  // A reference to a record reads as the record it refers to.
  if (remoteRecord && local->kind == Kind::kOptional &&
      local->elem->kind == Kind::kRecord) {
    dst = local->ops.append(dst);
    local = local->elem;
  }
  if (local->kind == Kind::kInterface && id != kInterfaceId) {
    return Fail(P("local interface type " + local->name +
                  " can only be decoded from remote interface type; received "
                  "concrete type " +
                  peer.Text(id)));
  }
  // An id that was never described, or a description with no alternative,
  // fails whatever follows it; the singleton's delta is not read for it.
  if (remote == nullptr || remote->alt == RemoteType::Alt::kNone) {
    if (local->kind == Kind::kRecord || (local->kind == Kind::kOptional &&
                                         local->elem->kind == Kind::kRecord)) {
      const std::string& name =
          local->kind == Kind::kRecord ? local->name : local->elem->name;
      return Fail(remote == nullptr ? P(kUnknownTypeId) : P(kNotStruct(name)));
    }
    return Fail(P("decoding into local type " + local->name +
                  ", received remote type " + peer.Text(id)));
  }
  if (remoteRecord && local->kind == Kind::kRecord) {
    const Plan* plan = PlanFor(*local, id);
    if (plan == nullptr) return false;
    if (plan->matched == 0 && !local->fields.empty() &&
        !remote->fields.empty()) {
      return Fail(P("type mismatch: no fields matched compiling decoder for " +
                    local->name));
    }
    return DecodeRecord(*plan, dst, depth);
  }
  uint64_t delta = 0;
  if (!ReadUint(&delta)) return false;
  if (delta != 0) return FailPrefixed(kNonZeroSingletonDelta);
  if (!matcher.Compatible(*local, id)) {
    return Fail(P("decoding into local type " + local->name +
                  ", received remote type " + peer.Text(id)));
  }
  return DecodeValue(*local, id, dst, local->name, false, depth);
}

Status ValueDecoder::ReadValue(HolderRef holder) {
  base::MutexLock lock(mu_);
  State& st = *state_;
  st.err.clear();
  TypeId id;
  if (!st.ReadValueMessage(&id)) return Status::Error(st.err);
  return st.DecodeTop(holder.type, holder.ptr, id, 0) ? Status()
                                                      : Status::Error(st.err);
}

Status ValueDecoder::SkipValue() {
  base::MutexLock lock(mu_);
  State& st = *state_;
  TypeId id;
  const RemoteType* remote;
  NoVisit none;
  return st.StartWalk(&id, &remote) && st.WalkTop(id, remote, 0, none)
             ? Status()
             : Status::Error(st.err);
}

Status ValueDecoder::WalkValue(ValueVisitor& visitor) {
  base::MutexLock lock(mu_);
  State& st = *state_;
  TypeId id;
  const RemoteType* remote;
  if (!st.StartWalk(&id, &remote)) return Status::Error(st.err);
  visitor.BeginValue(remote->name);
  if (!st.WalkTop(id, remote, 0, visitor)) return Status::Error(st.err);
  visitor.EndValue();
  return {};
}

Status StringSource::Read(char* dst, std::size_t size, std::size_t* got) {
  *got = std::min(size, data_.size() - pos_);
  std::memcpy(dst, data_.data() + pos_, *got);
  pos_ += *got;
  return {};
}

bool StringSource::Lend(std::size_t n, std::string_view* out) {
  if (n > data_.size() - pos_) return false;
  *out = std::string_view(data_).substr(pos_, n);
  pos_ += n;
  return true;
}

void StringSource::Append(std::string_view bytes) {
  data_.erase(0, pos_);
  pos_ = 0;
  data_.append(bytes);
}

}  // namespace codec
