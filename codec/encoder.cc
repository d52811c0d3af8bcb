// ValueEncoder: the writing end of a value stream.
//
// Message framing: a byte count N (unsigned form) and N body bytes. A body
// starts with a signed TypeId: -t for a description of type t, t for a value
// of type t. Each message is built in one reused buffer behind 9 reserved
// bytes, so the count is placed in front of the body without moving it, and
// reaches the sink in one write.
//
// Value layouts:
//   record    (field delta, value) pairs, delta = field number minus the last
//             written number (from -1), ended by a zero delta. Fields holding
//             their zero value are left out; a nested record never is.
//   list      element count, then the elements in full (no deltas); a fixed
//             array likewise, its count being its length.
//   map       pair count, then each key and its element, in the map's order.
//   float     the unsigned form of the IEEE pattern, bytes reversed (wire.h).
//   complex   two floats, the real part first.
//   bytes     byte count and the bytes.
//   interface the registered name (text; empty for nil, and nothing follows),
//             then -id and a description for each type the value needs that
//             the stream has not carried, inside this message, then the
//             concrete type's id, a byte count, and the value written as a
//             top-level value of its type would be (a non-record after 00).
//             Example: Any(int64_t{2}) registered as "n" is
//               01 6e 04 02 00 04     name "n", id 2, 2 bytes: 00 04
//   Time      byte count and the 15 or 16 bytes of writeTimestamp.
//   top level a record as above; anything else in the singleton form, a zero
//             delta (00) followed by the value written in full.
// Example: a Message {UserID "alice", Content "hi"} of type 65 is the message
//   0e ff 82 01 05 61 6c 69 63 65 01 02 68 69 00
// The whole first Join and first SendMessage of a connection, descriptions
// included, are written out in tests/testutil/worked_example.h, which the
// worked-example tests check this encoder against.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "codec/detail/timestamp.h"
#include "codec/detail/wire.h"
#include "codec/internal/descriptions.h"

namespace chatrpc::codec {
namespace {

using internal::PutTextAt;
using internal::PutUintAt;

char* PutIntAt(char* at, int64_t v) {
  return PutUintAt(at, internal::FoldInt(v));
}

}  // namespace

struct ValueEncoder::State final : internal::EncodeContext {
  explicit State(ByteSink& s) : sink(s) {}

  ByteSink& sink;
  // Local types whose description this stream has carried, with their ids
  // (basic kinds are entered as they are met and need none), sorted by
  // type. A stream describes a handful of types, so a sorted vector holds
  // them in a fraction of a hash table's room.
  struct Described {
    const LocalType* type;
    TypeId id;
  };
  std::vector<Described> described;
  std::vector<Described>::iterator DescribedAt(const LocalType* t) {
    return std::lower_bound(described.begin(), described.end(), t,
                            [](const Described& d, const LocalType* x) {
                              return std::less<const LocalType*>()(d.type, x);
                            });
  }
  // The id of a type this stream has described; 0 for one it has not.
  TypeId DescribedId(const LocalType* t) {
    auto it = DescribedAt(t);
    return it != described.end() && it->type == t ? it->id : 0;
  }

  // The first failure of the value being put.
  Status err;

  // Each Put writes at `at`, a position in msg, asking msg for room itself,
  // and returns where its bytes end; nullptr after a failure, in err.
  // PutValue writes the value in full; records go through their own writers
  // (LocalType::putRecords), which leave out zero fields.
  char* PutValue(const LocalType& type, const void* v, char* at);
  char* PutOtherField(const LocalType& type, const void* v, std::size_t delta,
                      char* at) override;
  void FailTime() override { Fail(kTimestampZoneOffset); }
  std::nullptr_t Fail(std::string_view text) {
    if (err.ok()) err = Status::Error(std::string(text));
    return nullptr;
  }
  Status TakeError() { return std::exchange(err, Status()); }
  // Frames the body that ends at `end`, and hands it to the sink.
  Status Flush(char* end);
  // Sends the descriptions `type` needs that this stream has not carried,
  // each in a message of its own; or, given `inl`, one after another at
  // *inl in the message being built (inside a dynamically typed value),
  // moving *inl past them.
  Status DescribeNew(const LocalType& type, char** inl = nullptr);
  // The value as a record or in the singleton form.
  char* PutTopLevel(const LocalType& type, const void* v, char* at);
  char* PutElements(const LocalType& elem, const char* first, std::size_t n,
                    std::size_t elemSize, char* at);
  char* PutInterface(const Any& any, char* at);

  // Types entered in `described` by descriptions written inside the value
  // being put: taken out again when that value fails, since its message is
  // dropped with them.
  std::vector<const LocalType*> describedInline;
};

namespace {

const LocalType& Referent(const LocalType& t) {
  return t.kind == Kind::kOptional ? Referent(*t.elem) : t;
}

uint64_t LoadUint(const void* v, int width) {
  switch (width) {
    case 1:
      return *static_cast<const uint8_t*>(v);
    case 2:
      return *static_cast<const uint16_t*>(v);
    case 4:
      return *static_cast<const uint32_t*>(v);
    default:
      return *static_cast<const uint64_t*>(v);
  }
}

int64_t LoadInt(const void* v, int width) {
  switch (width) {
    case 1:
      return *static_cast<const int8_t*>(v);
    case 2:
      return *static_cast<const int16_t*>(v);
    case 4:
      return *static_cast<const int32_t*>(v);
    default:
      return *static_cast<const int64_t*>(v);
  }
}

double LoadFloat(const void* v, int width) {
  return width == 4 ? *static_cast<const float*>(v)
                    : *static_cast<const double*>(v);
}

// True when a record field holding v is left out.
bool IsZero(const LocalType& type, const void* v) {
  switch (type.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt:
    case Kind::kUint:
      return LoadUint(v, type.width) == 0;
    case Kind::kString:
      return static_cast<const std::string*>(v)->empty();
    case Kind::kList:
    case Kind::kBytes:
      return type.ops.size(v) == 0;
    case Kind::kOptional:
      // A present reference goes by its value's rule.
      return type.ops.size(v) == 0 || IsZero(*type.elem, type.ops.at(v, 0));
    case Kind::kTime:
      return static_cast<const Time*>(v)->IsZero();
    case Kind::kFloat:
      return LoadFloat(v, type.width) == 0;  // -0 too; never a NaN
    case Kind::kComplex: {
      const char* parts = static_cast<const char*>(v);
      return LoadFloat(parts, type.width) == 0 &&
             LoadFloat(parts + type.width, type.width) == 0;
    }
    case Kind::kInterface:
      return static_cast<const Any*>(v)->IsNil();
    case Kind::kRecord:
    case Kind::kMap:
    case Kind::kArray:
      return false;
  }
  return false;
}

}  // namespace

char* ValueEncoder::State::PutValue(const LocalType& type, const void* v,
                                    char* at) {
  switch (type.kind) {
    case Kind::kBool:
      at = msg.Room(at, 1);
      *at = *static_cast<const bool*>(v) ? 1 : 0;
      return at + 1;
    case Kind::kInt:
      return PutIntAt(msg.Room(at, internal::kReservedBytes),
                      LoadInt(v, type.width));
    case Kind::kUint:
      return PutUintAt(msg.Room(at, internal::kReservedBytes),
                       LoadUint(v, type.width));
    case Kind::kString: {
      const auto& text = *static_cast<const std::string*>(v);
      return PutTextAt(msg.Room(at, internal::kReservedBytes + text.size()),
                       text);
    }
    case Kind::kTime:
      at = internal::PutTimeFormAt(msg.Room(at, 1 + internal::kMaxTimestamp),
                                   *static_cast<const Time*>(v));
      return at != nullptr ? at : Fail(kTimestampZoneOffset);
    case Kind::kList:
    case Kind::kArray: {
      const std::size_t n = type.ops.size(v);
      at = PutUintAt(msg.Room(at, internal::kReservedBytes), n);
      if (n == 0) return at;
      return PutElements(*type.elem,
                         static_cast<const char*>(type.ops.at(v, 0)), n,
                         type.elemSize, at);
    }
    case Kind::kFloat:
      return PutUintAt(msg.Room(at, internal::kReservedBytes),
                       internal::FloatBits(LoadFloat(v, type.width)));
    case Kind::kComplex: {
      const char* parts = static_cast<const char*>(v);
      at = PutUintAt(msg.Room(at, 2 * internal::kReservedBytes),
                     internal::FloatBits(LoadFloat(parts, type.width)));
      return PutUintAt(
          at, internal::FloatBits(LoadFloat(parts + type.width, type.width)));
    }
    case Kind::kBytes: {
      const std::size_t n = type.ops.size(v);
      at = PutUintAt(msg.Room(at, internal::kReservedBytes + n), n);
      if (n > 0) std::memcpy(at, type.ops.at(v, 0), n);
      return at + n;
    }
    case Kind::kMap: {
      at = PutUintAt(msg.Room(at, internal::kReservedBytes), type.ops.size(v));
      struct Pairs {
        State* st;
        const LocalType* type;
        char* at;
      } pairs{this, &type, at};
      // Texts to doubles, the usual figures, are written in place.
      if (type.key->kind == Kind::kString && type.elem->kind == Kind::kFloat &&
          type.elem->width == 8) {
        type.ops.forEach(
            v, &pairs, [](void* ctx, const void* key, const void* elem) {
              auto& p = *static_cast<Pairs*>(ctx);
              const auto& text = *static_cast<const std::string*>(key);
              char* end =
                  PutTextAt(p.st->msg.Room(p.at, internal::kMaxDeltaAndCount +
                                                     text.size()),
                            text);
              p.at = PutUintAt(
                  end, internal::FloatBits(*static_cast<const double*>(elem)));
              return true;
            });
        return pairs.at;
      }
      type.ops.forEach(v, &pairs,
                       [](void* ctx, const void* key, const void* elem) {
                         auto& p = *static_cast<Pairs*>(ctx);
                         p.at = p.st->PutValue(*p.type->key, key, p.at);
                         if (p.at != nullptr) {
                           p.at = p.st->PutValue(*p.type->elem, elem, p.at);
                         }
                         return p.at != nullptr;
                       });
      return pairs.at;
    }
    case Kind::kInterface:
      return PutInterface(*static_cast<const Any*>(v), at);
    case Kind::kOptional:
      if (type.ops.size(v) == 0) {
        return Fail(std::string(kPrefix) + std::string(kNilValue));
      }
      return PutValue(*type.elem, type.ops.at(v, 0), at);
    case Kind::kRecord:
      return type.putRecords(*this, v, 1, at);
  }
  return at;
}

char* ValueEncoder::State::PutElements(const LocalType& elem, const char* first,
                                       std::size_t n, std::size_t elemSize,
                                       char* at) {
  // A list of records, the chat's bulk, goes to the record's writer in one
  // call.
  if (elem.kind == Kind::kRecord) return elem.putRecords(*this, first, n, at);
  for (std::size_t i = 0; i < n && at != nullptr; ++i) {
    at = PutValue(elem, first + i * elemSize, at);
  }
  return at;
}

char* ValueEncoder::State::PutTopLevel(const LocalType& type, const void* v,
                                       char* at) {
  if (type.kind == Kind::kRecord) return type.putRecords(*this, v, 1, at);
  at = msg.Room(at, 1);
  *at++ = 0;  // the singleton's zero delta
  return PutValue(type, v, at);
}

char* ValueEncoder::State::PutInterface(const Any& any, char* at) {
  if (any.IsNil()) {  // the empty name, and nothing after it
    at = msg.Room(at, 1);
    *at = 0;
    return at + 1;
  }
  const internal::InterfaceType* reg = internal::InterfaceByType(any.type());
  if (reg == nullptr) {
    return Fail(std::string(kPrefix) +
                InterfaceNotRegisteredText(any.type()->name));
  }
  at = PutTextAt(msg.Room(at, internal::kReservedBytes + reg->name.size()),
                 reg->name);
  // A reference is written as what it refers to.
  const LocalType* type = any.type();
  const void* v = any.ptr();
  while (type->kind == Kind::kOptional) {
    if (type->ops.size(v) == 0) {
      return Fail(std::string(kPrefix) + std::string(kNilValue));
    }
    v = type->ops.at(v, 0);
    type = type->elem;
  }
  if (Status s = DescribeNew(*type, &at); !s.ok()) return Fail(s.text());
  at = PutIntAt(msg.Room(at, 2 * internal::kReservedBytes), DescribedId(type));
  // The value goes 9 bytes on, leaving room for its byte count, which is
  // then placed directly in front of it. Offsets, not pointers, survive the
  // buffer growing under the value.
  const std::size_t countAt = at - msg.body();
  char* end = PutTopLevel(*type, v, at + internal::kReservedBytes);
  if (end == nullptr) return nullptr;
  char* count = msg.body() + countAt;
  const std::size_t n = end - (count + internal::kReservedBytes);
  const std::size_t len = internal::EncodeUint(n, count);
  std::memmove(count + len, count + internal::kReservedBytes, n);
  return count + len + n;
}

char* ValueEncoder::State::PutOtherField(const LocalType& type, const void* v,
                                         std::size_t delta, char* at) {
  if (IsZero(type, v)) return at;
  at = PutUintAt(msg.Room(at, internal::kReservedBytes), delta);
  return PutValue(type, v, at);
}

Status ValueEncoder::State::Flush(char* end) {
  const uint64_t n = end - msg.body();
  if (n >= internal::kMaxMessage) {
    return Status::Error(std::string(kPrefix) + std::string(kMessageTooBig));
  }
  char count[internal::kReservedBytes];
  const std::size_t len = internal::EncodeUint(n, count);
  char* start = msg.body() - len;
  std::copy(count, count + len, start);
  Status written = sink.Write(std::string_view(start, len + n));
  msg.ShrinkAfter(internal::kReservedBytes + n);
  return written;
}

Status ValueEncoder::State::DescribeNew(const LocalType& type, char** inl) {
  const LocalType& t = Referent(type);
  if (DescribedId(&t) != 0) return {};
  const internal::Registered reg = internal::Register(t);
  if (reg.description != nullptr) {  // basic kinds need none
    char* at = PutIntAt(
        inl != nullptr ? msg.Room(*inl, internal::kReservedBytes) : msg.body(),
        -static_cast<int64_t>(reg.id));
    at = TypeOf<internal::TypeDescription>::Get().putRecords(
        *this, reg.description, 1, at);
    if (at == nullptr) return TakeError();
    if (inl != nullptr) {
      *inl = at;
    } else if (Status s = Flush(at); !s.ok()) {
      return s;
    }
  }
  described.insert(DescribedAt(&t), {&t, reg.id});
  if (inl != nullptr) describedInline.push_back(&t);
  // Depth-first, outer type first: then the types it is made of.
  for (const LocalType* part : {t.key, t.elem}) {
    if (part == nullptr) continue;
    if (Status s = DescribeNew(*part, inl); !s.ok()) return s;
  }
  for (const LocalField& f : t.fields) {
    if (Status fs = DescribeNew(*f.type, inl); !fs.ok()) return fs;
  }
  return {};
}

ValueEncoder::ValueEncoder(ByteSink& sink)
    : state_(std::make_unique<State>(sink)) {}
ValueEncoder::~ValueEncoder() = default;

Status ValueEncoder::WriteValue(ValueRef value) {
  base::MutexLock lock(mu_);
  State& st = *state_;
  const LocalType* type = value.type;
  const void* v = value.ptr;
  // A reference is written as what it refers to.
  while (type->kind == Kind::kOptional) {
    if (type->ops.size(v) == 0) {
      return Status::Error(std::string(kPrefix) + std::string(kNilValue));
    }
    v = type->ops.at(v, 0);
    type = type->elem;
  }
  if (type->kind == Kind::kInterface && static_cast<const Any*>(v)->IsNil()) {
    return Status::Error(std::string(kPrefix) + std::string(kNilValue));
  }
  st.msg.Ready();
  if (Status s = st.DescribeNew(*type); !s.ok()) return s;
  st.describedInline.clear();
  // The body's start has room for the id and the singleton's zero delta.
  char* at =
      st.PutTopLevel(*type, v, PutIntAt(st.msg.body(), st.DescribedId(type)));
  Status s = at != nullptr ? st.Flush(at) : st.TakeError();
  if (!s.ok()) {
    for (const LocalType* t : st.describedInline) {
      st.described.erase(st.DescribedAt(t));
    }
  }
  return s;
}

void ValueEncoder::ReleaseBuffer() {
  base::MutexLock lock(mu_);
  state_->msg.Release();
}

}  // namespace chatrpc::codec
