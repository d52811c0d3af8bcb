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

// Room a field's delta and a byte count may need, each at most the 9 bytes of
// the unsigned form.
constexpr std::size_t kMaxDeltaAndCount = 2 * internal::kReservedBytes;
// Room a Time field may need: its delta, its byte count (one byte) and the
// largest form.
constexpr std::size_t kMaxTimeField =
    internal::kReservedBytes + 1 + internal::kMaxTimestamp;

// The message being built: kReservedBytes, then the body. Kept across
// messages; grows by doubling.
//
// Writers keep their position in a local char* rather than in the buffer:
// bytes stored through a char pointer may alias any object, so a position
// held in a member would be reloaded and stored again after every byte. They
// ask Room once for a group of small writes (a field's delta, count and
// bytes) and then write them without further checks.
class MessageBuffer {
 public:
  MessageBuffer() { Grow(nullptr, kInitialBytes); }

  // Where a body starts; the kReservedBytes in front take the byte count.
  char* body() { return buf_.get() + internal::kReservedBytes; }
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

 private:
  static constexpr std::size_t kInitialBytes = 4096;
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

// The primitive forms, written at a position with room for them (9 bytes for
// a number, and the text's size for a text); each returns where it ended.
char* PutUint(char* at, uint64_t v) { return at + internal::EncodeUint(v, at); }
char* PutInt(char* at, int64_t v) { return PutUint(at, internal::FoldInt(v)); }
char* PutText(char* at, std::string_view text) {
  at = PutUint(at, text.size());
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}
// A Time's byte count (one byte: 15 or 16) and its form; at needs room for
// 1 + kMaxTimestamp bytes. nullptr when the zone's offset cannot be written
// (kTimestampZoneOffset).
char* PutTimeForm(char* at, const Time& t) {
  const std::size_t n = internal::EncodeTimestamp(t, at + 1);
  if (n == 0) return nullptr;
  at[0] = static_cast<char>(n);
  return at + 1 + n;
}

// How the record loop writes one field, settled once per record type so that
// the loop finds the kind and the member without going through the field's
// LocalType, and texts and times, the chat's fields, take the shortest path.
struct FieldPlan {
  enum class Way : uint8_t { kText, kTime, kOther };
  Way way;
  std::size_t offset;     // of the member inside its record
  const LocalType* type;  // kOther: zero-checked and written by its kind
};
using RecordPlan = std::vector<FieldPlan>;

RecordPlan MakePlan(const LocalType& record) {
  RecordPlan plan;
  plan.reserve(record.fields.size());
  for (const LocalField& f : record.fields) {
    FieldPlan::Way way = FieldPlan::Way::kOther;
    if (f.type->kind == Kind::kString) way = FieldPlan::Way::kText;
    if (f.type->kind == Kind::kTime) way = FieldPlan::Way::kTime;
    plan.push_back({way, f.offset, f.type});
  }
  return plan;
}

}  // namespace

struct ValueEncoder::State {
  explicit State(ByteSink& s) : sink(s) {}

  ByteSink& sink;
  // Local types whose description this stream has carried, with their ids
  // (basic kinds are entered as they are met and need none).
  std::unordered_map<const LocalType*, TypeId> described;
  // The plan of each record type written so far, descriptions included.
  // Nodes of an unordered_map stay put, so a plan may be used while others
  // are added.
  std::unordered_map<const LocalType*, RecordPlan> plans;
  MessageBuffer msg;

  // The failure of the value being put.
  Status err;

  // Each Put writes at `at`, a position in msg, asking msg for room itself,
  // and returns where its bytes end; nullptr after a failure, in err.
  // PutValue writes the value in full; PutRecords n records lying `stride`
  // bytes apart, each leaving out its zero fields.
  char* PutValue(const LocalType& type, const void* v, char* at);
  char* PutRecords(const RecordPlan& plan, const void* first, std::size_t n,
                   std::size_t stride, char* at);
  char* PutRecord(const RecordPlan& plan, const void* v, char* at) {
    return PutRecords(plan, v, 1, 0, at);
  }
  char* PutTime(const Time& t, char* at);
  const RecordPlan& PlanOf(const LocalType& record);
  std::nullptr_t Fail(std::string_view text) {
    err = Status::Error(std::string(text));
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

const RecordPlan& ValueEncoder::State::PlanOf(const LocalType& record) {
  auto it = plans.find(&record);
  if (it == plans.end()) it = plans.emplace(&record, MakePlan(record)).first;
  return it->second;
}

char* ValueEncoder::State::PutTime(const Time& t, char* at) {
  at = PutTimeForm(msg.Room(at, 1 + internal::kMaxTimestamp), t);
  return at != nullptr ? at : Fail(kTimestampZoneOffset);
}

char* ValueEncoder::State::PutValue(const LocalType& type, const void* v,
                                    char* at) {
  switch (type.kind) {
    case Kind::kBool:
      at = msg.Room(at, 1);
      *at = *static_cast<const bool*>(v) ? 1 : 0;
      return at + 1;
    case Kind::kInt:
      return PutInt(msg.Room(at, internal::kReservedBytes),
                    LoadInt(v, type.width));
    case Kind::kUint:
      return PutUint(msg.Room(at, internal::kReservedBytes),
                     LoadUint(v, type.width));
    case Kind::kString: {
      const auto& text = *static_cast<const std::string*>(v);
      return PutText(msg.Room(at, internal::kReservedBytes + text.size()),
                     text);
    }
    case Kind::kTime:
      return PutTime(*static_cast<const Time*>(v), at);
    case Kind::kList: {
      const std::size_t n = type.ops.size(v);
      at = PutUint(msg.Room(at, internal::kReservedBytes), n);
      if (n == 0) return at;
      // Elements lie elemSize apart from the first.
      const auto* first = static_cast<const char*>(type.ops.at(v, 0));
      const LocalType& elem = *type.elem;
      if (elem.kind == Kind::kRecord) {
        return PutRecords(PlanOf(elem), first, n, type.elemSize, at);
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
      return PutRecord(PlanOf(type), v, at);
  }
  return at;
}

// The loop over a list's elements is here, around the loop over fields,
// rather than in PutValue: a list of records is the chat's bulk, and a call per
// element would cost as much as writing its fields. Texts are tested first and
// by an if, not a switch: the compiler then lays the text path out straight,
// which measurably beats a jump to it in every field.
char* ValueEncoder::State::PutRecords(const RecordPlan& plan, const void* first,
                                      std::size_t n, std::size_t stride,
                                      char* at) {
  // Held in locals: the bytes written through char pointers could otherwise
  // be any object, so the vector would be read again after each of them.
  const FieldPlan* const fields = plan.data();
  const FieldPlan* const fieldsEnd = fields + plan.size();
  const char* base = static_cast<const char*>(first);
  for (std::size_t r = 0; r < n; ++r, base += stride) {
    // The field number of f minus that of the last field written (-1 before
    // the first): a written field sets it to 0, and each step adds 1.
    std::size_t delta = 1;
    for (const FieldPlan* f = fields; f != fieldsEnd; ++f, ++delta) {
      const char* fv = base + f->offset;
      if (f->way == FieldPlan::Way::kText) {
        const auto& text = *reinterpret_cast<const std::string*>(fv);
        if (text.empty()) continue;
        at = msg.Room(at, kMaxDeltaAndCount + text.size());
        at = PutText(PutUint(at, delta), text);
      } else if (f->way == FieldPlan::Way::kTime) {
        const auto& t = *reinterpret_cast<const Time*>(fv);
        if (t.IsZero()) continue;
        at = msg.Room(at, kMaxTimeField);
        at = PutTimeForm(PutUint(at, delta), t);
        if (at == nullptr) return Fail(kTimestampZoneOffset);
      } else {
        if (IsZero(*f->type, fv)) continue;
        at = PutUint(msg.Room(at, internal::kReservedBytes), delta);
        at = PutValue(*f->type, fv, at);
        if (at == nullptr) return nullptr;
      }
      delta = 0;
    }
    at = msg.Room(at, 1);
    *at++ = 0;  // the record's end
  }
  return at;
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
  char* at = PutInt(msg.body(), -static_cast<int64_t>(reg.id));
  at = PutRecord(PlanOf(TypeOf<internal::TypeDescription>::Get()),
                 reg.description, at);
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
  char* at = PutInt(st.msg.body(), st.described.at(type));
  if (type->kind == Kind::kRecord) {
    at = st.PutRecord(st.PlanOf(*type), v, at);
  } else {
    *at++ = 0;  // the singleton's zero delta
    at = st.PutValue(*type, v, at);
  }
  if (at == nullptr) return st.TakeError();
  return st.Flush(at);
}

}  // namespace codec
