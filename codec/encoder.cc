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

#include <unordered_map>

#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "codec/internal/wire.h"

namespace codec {

using internal::PutInt;
using internal::PutUint;

struct ValueEncoder::State {
  explicit State(ByteSink& s) : sink(s) {}

  ByteSink& sink;
  // Local types whose description this stream has carried, with their ids
  // (basic kinds are entered as they are met and need none).
  std::unordered_map<const LocalType*, TypeId> described;
  // The message being built: kReservedBytes, then the body.
  std::string msg = std::string(internal::kReservedBytes, '\0');

  // Appends the value's bytes to msg. `full`: inside a list, a singleton or
  // nested under them, where nothing is left out.
  Status PutValue(const LocalType& type, const void* v);
  Status PutRecord(const LocalType& type, const void* v);
  // Frames msg's body, hands it to the sink, and resets msg.
  Status Flush();
  // Sends the descriptions `type` needs that this stream has not carried.
  Status DescribeNew(const LocalType& type);
};

namespace {

const LocalType& Referent(const LocalType& t) {
  return t.kind == Kind::kOptional ? Referent(*t.elem) : t;
}

// True when a record field holding v is left out.
bool IsZero(const LocalType& type, const void* v) {
  switch (type.kind) {
    case Kind::kBool:
      return !*static_cast<const bool*>(v);
    case Kind::kInt:
    case Kind::kUint:
      switch (type.width) {
        case 1:
          return *static_cast<const uint8_t*>(v) == 0;
        case 2:
          return *static_cast<const uint16_t*>(v) == 0;
        case 4:
          return *static_cast<const uint32_t*>(v) == 0;
        default:
          return *static_cast<const uint64_t*>(v) == 0;
      }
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

}  // namespace

Status ValueEncoder::State::PutValue(const LocalType& type, const void* v) {
  switch (type.kind) {
    case Kind::kBool:
      msg.push_back(*static_cast<const bool*>(v) ? 1 : 0);
      return {};
    case Kind::kInt:
      PutInt(msg, LoadInt(v, type.width));
      return {};
    case Kind::kUint:
      PutUint(msg, LoadUint(v, type.width));
      return {};
    case Kind::kString: {
      const auto& s = *static_cast<const std::string*>(v);
      PutUint(msg, s.size());
      msg.append(s);
      return {};
    }
    case Kind::kTime: {
      Result<std::string> bytes = writeTimestamp(*static_cast<const Time*>(v));
      if (!bytes.ok()) return bytes.status();
      PutUint(msg, bytes->size());
      msg.append(*bytes);
      return {};
    }
    case Kind::kList: {
      const std::size_t n = type.ops.size(v);
      PutUint(msg, n);
      for (std::size_t i = 0; i < n; ++i) {
        if (Status s = PutValue(*type.elem, type.ops.at(v, i)); !s.ok()) {
          return s;
        }
      }
      return {};
    }
    case Kind::kOptional:
      if (type.ops.size(v) == 0) {
        return Status::Error(std::string(kPrefix) + std::string(kNilValue));
      }
      return PutValue(*type.elem, type.ops.at(v, 0));
    case Kind::kRecord:
      return PutRecord(type, v);
  }
  return {};
}

Status ValueEncoder::State::PutRecord(const LocalType& type, const void* v) {
  const auto* base = static_cast<const char*>(v);
  int64_t last = -1;
  for (std::size_t i = 0; i < type.fields.size(); ++i) {
    const LocalField& f = type.fields[i];
    const void* fv = base + f.offset;
    if (IsZero(*f.type, fv)) continue;
    PutUint(msg, static_cast<uint64_t>(static_cast<int64_t>(i) - last));
    last = static_cast<int64_t>(i);
    if (Status s = PutValue(*f.type, fv); !s.ok()) return s;
  }
  msg.push_back(0);
  return {};
}

Status ValueEncoder::State::Flush() {
  const uint64_t n = msg.size() - internal::kReservedBytes;
  Status result;
  if (n >= internal::kMaxMessage) {
    result = Status::Error(std::string(kPrefix) + std::string(kMessageTooBig));
  } else {
    char count[internal::kReservedBytes];
    const std::size_t len = internal::EncodeUint(n, count);
    char* start = msg.data() + internal::kReservedBytes - len;
    std::copy(count, count + len, start);
    result = sink.Write(std::string_view(start, len + n));
  }
  msg.resize(internal::kReservedBytes);
  return result;
}

Status ValueEncoder::State::DescribeNew(const LocalType& type) {
  const LocalType& t = Referent(type);
  if (described.contains(&t)) return {};
  const internal::Registered reg = internal::Register(t);
  if (reg.description == nullptr) {  // basic kinds need none
    described.emplace(&t, reg.id);
    return {};
  }
  PutInt(msg, -static_cast<int64_t>(reg.id));
  Status s =
      PutRecord(TypeOf<internal::TypeDescription>::Get(), reg.description);
  if (s.ok()) s = Flush();
  if (!s.ok()) {
    msg.resize(internal::kReservedBytes);
    return s;
  }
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
  PutInt(st.msg, st.described.at(type));
  Status s;
  if (type->kind == Kind::kRecord) {
    s = st.PutRecord(*type, v);
  } else {
    st.msg.push_back(0);  // the singleton's zero delta
    s = st.PutValue(*type, v);
  }
  if (!s.ok()) {
    st.msg.resize(internal::kReservedBytes);
    return s;
  }
  return st.Flush();
}

}  // namespace codec
