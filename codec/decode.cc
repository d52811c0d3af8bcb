// Values read into local types: the holder's kind decides how the remote
// value is taken, records through their matching plans.

#include <cfloat>
#include <cmath>
#include <utility>

#include "codec/codec.h"
#include "codec/internal/decoder_state.h"

namespace chatrpc::codec {
namespace {

namespace ci = internal;

// Stores v into the integer field at dst when it fits the field's width.
template <class Field, class Wide>
bool StoreFitting(Wide v, void* dst) {
  // std::in_range compares the true values whatever the signedness, so for int8_t 127 passes and
  // 128 fails, and the cast after it cannot change the number. On failure dst is left untouched.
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
      // Any width other than 1, 2 or 4 is written as 64 bits. Callers pass a 64-bit v of the same
      // signedness, so this case cannot fail.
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
  // Only finite values are held to the limit: 1e39 is refused for a four-byte field, as FLT_MAX is
  // about 3.4e38, while infinities and NaN go through the cast as they are.
  if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
  *static_cast<float*>(dst) = static_cast<float>(v);
  return true;
}

}  // namespace

// Reads one value at p into dst, recursing through the element types. It does not compare the two
// types itself: DecodeTop has matched them, or a record's plan has, before control gets here. The
// name and the element flag only shape the error text.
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
      // A failed read ends the expression before outOfRange runs, so the read's own error is the
      // one reported.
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
      // Both parts are read before either is stored. The width is that of one part, so with width
      // 4 the real part lands at byte 0 and the imaginary part at byte 4.
      return ReadUint(&re) && ReadUint(&im) &&
             ((StoreFloat(local.width, ci::FloatFromBits(re), parts) &&
               StoreFloat(local.width, ci::FloatFromBits(im),
                          parts + local.width)) ||
              outOfRange());
    }
    case Kind::kBytes: {
      std::string_view bytes;
      if (!ReadBytes(&bytes)) return false;
      // The resize comes first because it may move the storage; the address is taken only
      // afterwards, and only when there is a first byte to point at.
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
      // An optional has no form of its own in the message, so the same remote type is read into
      // the place append returns. The added depth makes nested optionals count towards the limit.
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
  // The count is checked before the list is cleared, so a refused count leaves the old contents in
  // place.
  if (!CountFits(count)) return false;
  const TypeId elemId = Remote(remote)->elem;
  const LocalType& elem = *local.elem;
  local.ops.clear(dst);
  const Plan* plan = nullptr;
  // The plan is looked up once for the whole list. A null plan later in the loop therefore means
  // that the elements are not records.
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
      // The current batch may reach past i, so the list is cut back to the elements that were
      // decoded.
      local.ops.resize(dst, i);
      return ListTooLong(count);
    }
    // With 24-byte elements a batch holds 436906 of them, so a count of 1000000 grows the list to
    // 436906, then 873812, then 1000000. The address of the first element is fetched again each
    // time, since growing may move them.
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
      // Keeps the element that failed, perhaps partly filled, and drops those of the batch not yet
      // begun.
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
  // The length must match exactly: nothing is padded or cut. Elements are then overwritten in
  // place, so a later failure leaves the earlier ones already replaced.
  if (count != local.length) {
    return ArrayCountDiffers(count, static_cast<int64_t>(local.length));
  }
  // Returns before asking for the address of element 0, which an empty array does not have.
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
  // The callbacks capture nothing, so what they need travels through the void pointer. The struct
  // lives on this stack frame and holds pointers to the arguments, so it must not be kept after
  // readPairs returns.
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
        // An eight-byte float can hold every value read, so this path needs no range check.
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
  if (reg == nullptr) return Fail(P(InterfaceNameUnknownText(name)));
  TypeId id = 0;
  // This may take in type descriptions and move on to the next message, which changes p and end.
  // The byte count and the bounds below must therefore be read after it.
  if (!ReadConcreteId(&id)) return false;
  uint64_t n = 0;
  if (!ReadUint(&n)) return false;
  // Must come before p + n is formed, as that pointer has to stay within the message.
  if (n > Left()) return BytesTooLong(n);
  const uint8_t* const after = p + n;
  const uint8_t* const outer = end;
  // Narrowing end makes the nested readers stop at the count. With 20 bytes left and n of 8, they
  // see 8, and 12 remain afterwards.
  end = after;
  // While this is above zero, ReadConcreteId does not fetch another message, which would replace p
  // and end under the saved bounds. It is a counter rather than a flag because such values can
  // nest.
  ++counted;
  std::shared_ptr<void> value = reg->make();
  const bool ok = DecodeTop(reg->type, value.get(), id, depth + 1);
  // The outer bounds are put back whether or not the value decoded.
  --counted;
  end = outer;
  p = after;
  // The holder is assigned only on success, so a failure here leaves its former value.
  if (ok) *dst = Any(reg->type, std::move(value));
  return ok;
}

bool ValueDecoder::State::DecodeRecord(const Plan& plan, void* dst, int depth) {
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  auto* base = static_cast<char*>(dst);
  // In locals: the texts written below could otherwise alias the plan.
  const ci::FieldPlan* const fields = plan.fields.data();
  // Nothing resets the record first, so a member for which no field arrives keeps the value it
  // had. The index counts the remote type's fields, not the local members.
  return WalkFields(plan.fields.size(), kNegativeDelta, [&](std::size_t i) {
    const ci::FieldPlan& fp = fields[i];
    // A remote field without a local member must still be read past, or the next delta would be
    // taken from the middle of its value.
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

bool ValueDecoder::State::DecodeTop(const LocalType* local, void* dst,
                                    TypeId id, int depth) {
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  const RemoteType* remote = Remote(id);
  const bool remoteRecord =
      remote != nullptr && remote->alt == RemoteType::Alt::kRecord;
  // A reference to a record reads as the record it refers to.
  if (remoteRecord && local->kind == Kind::kOptional &&
      local->elem->kind == Kind::kRecord) {
    // From here on the target is the record inside the optional, so the checks below treat it as a
    // plain record. A later failure leaves the optional already filled.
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
      return Fail(remote == nullptr ? P(kUnknownTypeId)
                                    : P(NotStructText(name)));
    }
    return Fail(P("decoding into local type " + local->name +
                  ", received remote type " + peer.Text(id)));
  }
  if (remoteRecord && local->kind == Kind::kRecord) {
    const Plan* plan = PlanFor(*local, id);
    if (plan == nullptr) return false;
    // Sharing no field is an error only when both sides have some. If either record is empty,
    // decoding goes ahead.
    if (plan->matched == 0 && !local->fields.empty() &&
        !remote->fields.empty()) {
      return Fail(P("type mismatch: no fields matched compiling decoder for " +
                    local->name));
    }
    return DecodeRecord(*plan, dst, depth);
  }
  // A value that is not a record is preceded by a delta of zero; records skip this, as their own
  // field deltas follow at once. Being read before the types are compared, a bad delta is reported
  // ahead of a mismatch.
  uint64_t delta = 0;
  if (!ReadUint(&delta)) return false;
  if (delta != 0) return FailPrefixed(kNonZeroSingletonDelta);
  // DecodeList, DecodeArray and DecodeMap use the remote type's element without checking it, so
  // this match has to come before DecodeValue.
  if (!matcher.Compatible(*local, id)) {
    return Fail(P("decoding into local type " + local->name +
                  ", received remote type " + peer.Text(id)));
  }
  return DecodeValue(*local, id, dst, local->name, false, depth);
}

Status ValueDecoder::ReadValue(HolderRef holder) {
  // Held for the whole call, since the position, the error text and the received types are shared
  // between calls.
  base::MutexLock lock(mu_);
  State& st = *state_;
  st.err.clear();
  TypeId id;
  // This first drops what is left of the previous message, so a value that failed halfway does not
  // shift where the next one starts.
  if (!st.ReadValueMessage(&id)) return Status::Error(st.err);
  return st.DecodeTop(holder.type, holder.ptr, id, 0) ? Status()
                                                      : Status::Error(st.err);
}

}  // namespace chatrpc::codec
