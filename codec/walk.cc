// Values walked by their remote types alone: the skipping of what has no
// local counterpart, and ValueDecoder::WalkValue.

#include "codec/codec.h"
#include "codec/internal/decoder_state.h"

namespace chatrpc::codec {
namespace {
namespace ci = internal;
}  // namespace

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
  // The concrete id may be in the next message, which can take the place of
  // this one in the body buffer: the name is kept apart.
  std::string kept;
  if constexpr (kVisits<V>) kept.assign(name);
  TypeId id = 0;
  if (!ReadConcreteId(&id)) return false;
  std::string_view bytes;
  if (!ReadBytes(&bytes)) return false;
  if constexpr (kVisits<V>) {
    const RemoteType* t = Remote(id);
    if (!Skippable(t)) return UndefinedType(id);
    const uint8_t* const after = p;
    const uint8_t* const messageEnd = end;
    p = reinterpret_cast<const uint8_t*>(bytes.data());
    end = p + bytes.size();
    ++counted;
    v.BeginInterface(kept, t->name);
    // A level of this kind takes three frames of the walk where a list or
    // a record takes one or two, so it counts as two levels of the bound:
    // 10,000 nested records fit in a thread's stack under the address
    // sanitizer, as many nested dynamic values did not.
    const bool ok = WalkTop(id, t, depth + 2, v);
    --counted;
    p = after;
    end = messageEnd;
    if (!ok) return false;
    v.EndInterface();
  }
  return true;
}

// State::Skip, which decode.cc calls, is this walk with no visitor.
template bool ValueDecoder::State::Walk(TypeId, int, State::NoVisit&);

Status ValueDecoder::SkipValue() {
  base::MutexLock lock(mu_);
  State& st = *state_;
  TypeId id;
  const internal::RemoteType* remote;
  State::NoVisit none;
  return st.StartWalk(&id, &remote) && st.WalkTop(id, remote, 0, none)
             ? Status()
             : Status::Error(st.err);
}

Status ValueDecoder::WalkValue(ValueVisitor& visitor) {
  base::MutexLock lock(mu_);
  State& st = *state_;
  TypeId id;
  const internal::RemoteType* remote;
  if (!st.StartWalk(&id, &remote)) return Status::Error(st.err);
  visitor.BeginValue(remote->name);
  if (!st.WalkTop(id, remote, 0, visitor)) return Status::Error(st.err);
  visitor.EndValue();
  return {};
}

}  // namespace chatrpc::codec
