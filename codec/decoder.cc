// ValueDecoder: messages and descriptions taken in from the source; the
// state all of the decoder shares is in internal/decoder_state.h.

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>

#include "codec/codec.h"
#include "codec/internal/decoder_state.h"
#include "codec/internal/descriptions.h"
#include "codec/internal/framing.h"

namespace chatrpc::codec {
namespace {
namespace ci = internal;
}  // namespace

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

bool ValueDecoder::State::ReadConcreteId(TypeId* id) {
  for (;;) {
    // A description that ended its message: the value goes on in the next
    // one. Not inside another dynamically typed value's counted bytes, which
    // cannot reach past their own message.
    if (p == end && counted == 0 && limits.valuesSpanMessages &&
        !NextMessage(true)) {
      return false;
    }
    int64_t raw = 0;
    if (!ReadInt(&raw)) return false;
    *id = static_cast<TypeId>(raw);  // the low 32 bits count
    if (*id >= 0) return true;
    if (!ReceiveDescription(-static_cast<int64_t>(*id))) return false;
  }
}

// Checks, once per received id, that every type it is made of is known and
// that it nests at most kMaxNesting deep. Cycles (a record holding a list of
// itself) are fine: a type met again while it is being checked passes.
bool ValueDecoder::State::Prepare(TypeId id, int depth) {
  if (id < kFirstUserTypeId) return true;
  if (const ci::PeerTypes::Marks* m = peer.MarksOf(id);
      m != nullptr && (m->prepared || m->preparing)) {
    return true;
  }
  if (depth > ci::kMaxNesting) return FailText(kInvalidNestingDepth);
  const RemoteType* t = Remote(id);
  if (t == nullptr) {
    return UndefinedType(id);
  }
  peer.MarksOf(id)->preparing = true;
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
  // Looked up again: the marks need not stay where they were.
  ci::PeerTypes::Marks* m = peer.MarksOf(id);
  m->preparing = false;
  m->prepared = ok;
  return ok;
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

}  // namespace chatrpc::codec
