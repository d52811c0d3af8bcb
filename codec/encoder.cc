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

#include <cstring>
#include <unordered_map>
#include <utility>

#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "codec/internal/timestamp.h"
#include "codec/internal/wire.h"

namespace codec {
namespace {

// The message being built: kReservedBytes, then the body. Kept across
// messages; grows by doubling. Each Put asks for room for its largest form
// once and writes in place.
class MessageBuffer {
 public:
  MessageBuffer() { Reset(); }

  void Reset() {
    size_ = 0;
    Room(internal::kReservedBytes);
    size_ = internal::kReservedBytes;
  }
  std::size_t size() const { return size_; }
  char* data() { return buf_.get(); }

  void PutByte(char b) {
    *Room(1) = b;
    ++size_;
  }
  void PutUint(uint64_t v) {
    size_ += internal::EncodeUint(v, Room(internal::kReservedBytes));
  }
  void PutInt(int64_t v) { PutUint(internal::FoldInt(v)); }
  // Room for n more bytes at the end; Advance then keeps what was written.
  char* Room(std::size_t n) {
    if (cap_ - size_ < n) Grow(n);
    return buf_.get() + size_;
  }
  void Advance(std::size_t n) { size_ += n; }
  // A byte count and the bytes.
  void PutBytes(std::string_view bytes) {
    char* at = Room(internal::kReservedBytes + bytes.size());
    const std::size_t n = internal::EncodeUint(bytes.size(), at);
    std::memcpy(at + n, bytes.data(), bytes.size());
    size_ += n + bytes.size();
  }

 private:
  void Grow(std::size_t n) {
    const std::size_t cap = std::max(size_ + n, 2 * cap_);
    auto grown = std::make_unique<char[]>(cap);
    if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
    buf_ = std::move(grown);
    cap_ = cap;
  }

  std::unique_ptr<char[]> buf_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace

struct ValueEncoder::State {
  explicit State(ByteSink& s) : sink(s) {}

  ByteSink& sink;
  // Local types whose description this stream has carried, with their ids
  // (basic kinds are entered as they are met and need none).
  std::unordered_map<const LocalType*, TypeId> described;
  MessageBuffer msg;

  // The failure of the value being put.
  Status err;

  // Append the value's bytes to msg, written in full (PutValue) or as a
  // record that leaves out its zero fields. False after a failure, in err.
  bool PutValue(const LocalType& type, const void* v);
  bool PutRecord(const LocalType& type, const void* v);
  bool PutTime(const Time& t);
  bool Fail(std::string_view text) {
    err = Status::Error(std::string(text));
    return false;
  }
  Status TakeError() { return std::exchange(err, Status()); }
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

// A Time's byte count (one byte: 15 or 16) and its form, written in place.
bool ValueEncoder::State::PutTime(const Time& t) {
  char* at = msg.Room(1 + internal::kMaxTimestamp);
  const std::size_t n = internal::EncodeTimestamp(t, at + 1);
  if (n == 0) return Fail(kTimestampZoneOffset);
  at[0] = static_cast<char>(n);
  msg.Advance(1 + n);
  return true;
}

bool ValueEncoder::State::PutValue(const LocalType& type, const void* v) {
  switch (type.kind) {
    case Kind::kBool:
      msg.PutByte(*static_cast<const bool*>(v) ? 1 : 0);
      return true;
    case Kind::kInt:
      msg.PutInt(LoadInt(v, type.width));
      return true;
    case Kind::kUint:
      msg.PutUint(LoadUint(v, type.width));
      return true;
    case Kind::kString:
      msg.PutBytes(*static_cast<const std::string*>(v));
      return true;
    case Kind::kTime:
      return PutTime(*static_cast<const Time*>(v));
    case Kind::kList: {
      const std::size_t n = type.ops.size(v);
      msg.PutUint(n);
      if (n == 0) return true;
      // Elements lie elemSize apart from the first.
      const auto* first = static_cast<const char*>(type.ops.at(v, 0));
      const LocalType& elem = *type.elem;
      for (std::size_t i = 0; i < n; ++i) {
        const char* e = first + i * type.elemSize;
        if (!(elem.kind == Kind::kRecord ? PutRecord(elem, e)
                                         : PutValue(elem, e))) {
          return false;
        }
      }
      return true;
    }
    case Kind::kOptional:
      if (type.ops.size(v) == 0) {
        return Fail(std::string(kPrefix) + std::string(kNilValue));
      }
      return PutValue(*type.elem, type.ops.at(v, 0));
    case Kind::kRecord:
      return PutRecord(type, v);
  }
  return true;
}

bool ValueEncoder::State::PutRecord(const LocalType& type, const void* v) {
  const auto* base = static_cast<const char*>(v);
  // Held in locals: the bytes written through char pointers could otherwise
  // be any object, so the vector would be read again after each of them.
  const LocalField* const fields = type.fields.data();
  const std::size_t count = type.fields.size();
  int64_t last = -1;
  for (std::size_t i = 0; i < count; ++i) {
    const LocalField& f = fields[i];
    const void* fv = base + f.offset;
    const auto delta = [&] {
      msg.PutUint(static_cast<uint64_t>(static_cast<int64_t>(i) - last));
      last = static_cast<int64_t>(i);
    };
    // Texts and times, the chat's fields, are put straight away.
    switch (f.type->kind) {
      case Kind::kString: {
        const auto& text = *static_cast<const std::string*>(fv);
        if (text.empty()) continue;
        delta();
        msg.PutBytes(text);
        continue;
      }
      case Kind::kTime: {
        const auto& t = *static_cast<const Time*>(fv);
        if (t.IsZero()) continue;
        delta();
        if (!PutTime(t)) return false;
        continue;
      }
      default:
        if (IsZero(*f.type, fv)) continue;
        delta();
        if (!PutValue(*f.type, fv)) return false;
    }
  }
  msg.PutByte(0);
  return true;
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
  msg.Reset();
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
  msg.PutInt(-static_cast<int64_t>(reg.id));
  Status s =
      PutRecord(TypeOf<internal::TypeDescription>::Get(), reg.description)
          ? Flush()
          : TakeError();
  if (!s.ok()) {
    msg.Reset();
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
  st.msg.PutInt(st.described.at(type));
  bool ok;
  if (type->kind == Kind::kRecord) {
    ok = st.PutRecord(*type, v);
  } else {
    st.msg.PutByte(0);  // the singleton's zero delta
    ok = st.PutValue(*type, v);
  }
  if (!ok) {
    st.msg.Reset();
    return st.TakeError();
  }
  return st.Flush();
}

}  // namespace codec
