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
//   list      element count, then the elements in full (no deltas).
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
#include <memory>
#include <unordered_map>
#include <utility>

#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "codec/internal/timestamp.h"
#include "codec/internal/wire.h"

namespace codec {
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
  // (basic kinds are entered as they are met and need none).
  std::unordered_map<const LocalType*, TypeId> described;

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
  // Sends the descriptions `type` needs that this stream has not carried.
  Status DescribeNew(const LocalType& type);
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
    case Kind::kOptional:
      return type.ops.size(v) == 0;
    case Kind::kTime:
      return static_cast<const Time*>(v)->IsZero();
    case Kind::kRecord:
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
    case Kind::kList: {
      const std::size_t n = type.ops.size(v);
      at = PutUintAt(msg.Room(at, internal::kReservedBytes), n);
      if (n == 0) return at;
      // Elements lie elemSize apart from the first; a list of records, the
      // chat's bulk, goes to the record's writer in one call.
      const auto* first = static_cast<const char*>(type.ops.at(v, 0));
      const LocalType& elem = *type.elem;
      if (elem.kind == Kind::kRecord) {
        return elem.putRecords(*this, first, n, at);
      }
      for (std::size_t i = 0; i < n && at != nullptr; ++i) {
        at = PutValue(elem, first + i * type.elemSize, at);
      }
      return at;
    }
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

Status ValueEncoder::State::DescribeNew(const LocalType& type) {
  const LocalType& t = Referent(type);
  if (described.contains(&t)) return {};
  const internal::Registered reg = internal::Register(t);
  if (reg.description == nullptr) {  // basic kinds need none
    described.emplace(&t, reg.id);
    return {};
  }
  char* at = PutIntAt(msg.body(), -static_cast<int64_t>(reg.id));
  at = TypeOf<internal::TypeDescription>::Get().putRecords(
      *this, reg.description, 1, at);
  if (Status s = at != nullptr ? Flush(at) : TakeError(); !s.ok()) return s;
  described.emplace(&t, reg.id);
  // Depth-first, outer type first: then the types it is made of.
  if (t.kind == Kind::kList) return DescribeNew(*t.elem);
  for (const LocalField& f : t.fields) {
    if (Status fs = DescribeNew(*f.type); !fs.ok()) return fs;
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
  if (Status s = st.DescribeNew(*type); !s.ok()) return s;
  // The body's start has room for the id and the singleton's zero delta.
  char* at = PutIntAt(st.msg.body(), st.described.at(type));
  if (type->kind == Kind::kRecord) {
    at = type->putRecords(st, v, 1, at);
  } else {
    *at++ = 0;  // the singleton's zero delta
    at = st.PutValue(*type, v, at);
  }
  if (at == nullptr) return st.TakeError();
  return st.Flush(at);
}

}  // namespace codec
