#pragma once
// codec: the self-describing value stream spoken on each connection.
//
// A stream is a sequence of length-framed messages. Each top-level value is
// zero or more description messages (a negative TypeId and the description of
// a type the receiver has not seen on this stream) followed by one value
// message (a non-negative TypeId and the value). Records travel as
// (field delta, value) pairs ended by a zero delta, fields that hold their zero
// value left out; the reader matches received records to its own by field name.
//
// Local types are declared once (CHATRPC_RECORD below) and then encode, decode,
// describe and match themselves. The C++ types and the kinds they travel as:
//
// clang-format off
//   C++ type                            kind (id)        left out of a record
//   bool                                boolean (1)      false
//   signed integers, every width        signed (2)       0
//   unsigned integers, every width      unsigned (3)     0
//   float, double                       float (4)        == 0 (-0 too; NaN is
//                                                        written)
//   std::vector<uint8_t>, <std::byte>   byte string (5)  empty
//   std::string                         text (6)         empty
//   std::complex<float>, <double>       complex (7)      both parts == 0
//   codec::Any                          interface (8)    nil
//   std::vector<T>                      list             empty
//   std::array<T, N>                    array            never
//   std::map<K, V>,                     map              never (an empty map
//     std::unordered_map<K, V>                           is written, count 0)
//   a struct declared with CHATRPC_RECORD record           never (all zero: 00)
//   std::optional<T>                    as T             nullopt; a present
//                                                        value by T's rule
//   Time                                self-encoded     the zero Time
// clang-format on
//
// A std::optional is the reference that may be absent: it is "absent" only when
// nullopt, and a present one is written exactly as its value would be, left out
// by its value's rule (so an optional<int> holding 0 is not written, while an
// optional<std::map> holding an empty map is). A plain std::map is never
// absent. Inside lists, arrays and maps nothing is left out. A float or a
// complex<float> read from a value too large for it (finite, above FLT_MAX)
// fails as a narrowed integer does: "value for \"F\" out of range".
//
// Ownership and threads: a ValueEncoder writes to a ByteSink it does not own;
// a ValueDecoder reads from a ByteSource it does not own; the sink or source
// must outlive it. Each holds a lock for a whole WriteValue,
// ReadValue or SkipValue, so one encoder (or decoder) may be shared, but the
// intended use is one writer and one reading thread per connection. The
// process-wide TypeId registry is internally locked.
//
// Failures come back as base::Status texts. Texts marked below as carrying
// kPrefix begin with it; the others are exactly as given.

#include <array>
#include <cassert>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace chatrpc::codec {

using base::Result;
using base::Status;

// ---------------------------------------------------------------------------
// Error texts.

// Fixed tag in front of most value-stream failures.
inline constexpr std::string_view kPrefix = "codec: ";

// The stream ended exactly between two messages, before any message of a value.
inline constexpr std::string_view kEOF = "EOF";
// The stream ended inside a message, a count, or between a value's messages.
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kInvalidMessageLength =
    "invalid message length";
inline constexpr std::string_view kExtraData = "extra data in buffer";
inline constexpr std::string_view kInvalidNestingDepth =
    "invalid nesting depth";
// The following carry kPrefix in front.
inline constexpr std::string_view kUintOutOfRange =
    "encoded unsigned integer out of range";
inline constexpr std::string_view kNonZeroSingletonDelta =
    "decode: corrupted data: non-zero delta for singleton";
inline constexpr std::string_view kNegativeDelta =
    "decode: corrupted data: negative delta";
inline constexpr std::string_view kSkipNegativeDelta =
    "ignore decode: corrupted data: negative delta";
inline constexpr std::string_view kFieldOutOfBounds =
    "bad data: field numbers out of bounds";
inline constexpr std::string_view kMessageTooBig = "encoder: message too big";
inline constexpr std::string_view kNilValue = "cannot encode nil value";
inline constexpr std::string_view kDuplicateType = "duplicate type received";
inline constexpr std::string_view kUnknownTypeId =
    "unknown type id or corrupted data";

// Texts that carry numbers or names; these too carry kPrefix in front.
inline std::string kUintTooLong(std::size_t length, std::size_t left) {
  return "invalid uint data length " + std::to_string(length) +
         ": exceeds input size " + std::to_string(left);
}
inline std::string kByteCountTooLong(uint64_t count, std::size_t left) {
  return "byte count " + std::to_string(count) + " exceeds input size " +
         std::to_string(left);
}
inline std::string kListTooLong(uint64_t count) {
  return "decoding array or slice: length exceeds input size (" +
         std::to_string(count) + " elements)";
}
inline std::string kArrayCountDiffers(uint64_t count, int64_t length) {
  return "array count " + std::to_string(count) + " differs from its length " +
         std::to_string(length);
}
// A value or a field whose type id the stream never described (or one of
// the reserved basic ids): it cannot be skipped.
inline std::string kUndefinedType(int32_t id) {
  return "bad data: undefined type id " + std::to_string(id);
}
// Dynamically typed values.
inline std::string kInterfaceNotRegistered(std::string_view localName) {
  return "type not registered for interface: " + std::string(localName);
}
inline std::string kInterfaceNameUnknown(std::string_view name) {
  return "name not registered for interface: \"" + std::string(name) + "\"";
}
inline std::string kInterfaceNameTaken(std::string_view name) {
  return "interface name \"" + std::string(name) +
         "\" is registered for another type";
}
inline std::string kInterfaceTypeNamed(std::string_view localName) {
  return "type " + std::string(localName) +
         " is registered for interface under another name";
}
inline std::string kNotStruct(std::string_view localName) {
  return "type mismatch in decoder: want struct type " +
         std::string(localName) + "; got non-struct";
}

// Timestamp failures: the operation's name, ": ", and the cause.
inline constexpr std::string_view kTimestampNoData = "readTimestamp: no data";
inline constexpr std::string_view kTimestampVersion =
    "readTimestamp: unsupported version";
inline constexpr std::string_view kTimestampLength =
    "readTimestamp: invalid length";
inline constexpr std::string_view kTimestampZoneOffset =
    "writeTimestamp: unexpected zone offset";

// ---------------------------------------------------------------------------
// Type ids. 1 to 63 are predefined at both ends; 64 upward are assigned by
// each process to its own types in the order it first writes them.

using TypeId = int32_t;
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// Ids up to this one are in use: the basic kinds (9 to 15 reserved) and the
// description records; a value of any of them needs no description.
inline constexpr TypeId kLastPredefinedId = 24;
inline constexpr TypeId kFirstUserTypeId = 64;

// ---------------------------------------------------------------------------
// Time: a point in time with its zone.

struct Time {
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };

  // Whole seconds since 0001-01-01 00:00:00 UTC (proleptic Gregorian).
  int64_t seconds = 0;
  // 0 to 999,999,999 within the second.
  int32_t nanos = 0;
  Zone zone = Zone::kUTC;
  // East of UTC, in seconds; meaningful for kFixed only.
  int32_t fixedOffset = 0;

  // Second 62,135,596,800 is 1970-01-01 00:00:00 UTC.
  static constexpr int64_t kUnixEpoch = 62'135'596'800;

  static Time Utc(int64_t seconds, int32_t nanos = 0) {
    return {seconds, nanos, Zone::kUTC, 0};
  }
  static Time Local(int64_t seconds, int32_t nanos = 0) {
    return {seconds, nanos, Zone::kLocal, 0};
  }
  static Time Fixed(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
    return {seconds, nanos, Zone::kFixed, offsetSeconds};
  }
  // The system clock now, in UTC or in the local zone.
  static Time NowUtc();
  static Time NowLocal();

  // The zero Time: second 0, nanosecond 0, UTC. The same instant in another
  // zone is not zero.
  bool IsZero() const {
    return seconds == 0 && nanos == 0 && zone == Zone::kUTC;
  }
  // The offset from UTC in seconds at this instant: 0 for UTC, the system's
  // rules for the local zone, the fixed offset otherwise.
  int64_t OffsetSeconds() const;

  bool operator==(const Time&) const = default;
};

// The local zone's offset from UTC at an instant (seconds since year 1);
// 0 when the system cannot tell.
int64_t LocalOffsetAt(int64_t seconds);

// Byte form, 15 bytes (version 1) or 16 (version 2), big-endian:
//   [0]     version: 1, or 2 when the offset is not whole minutes
//   [1..8]  seconds since year 1, signed
//   [9..12] nanoseconds
//   [13..14] offset in minutes east of UTC, signed; -1 (ff ff) means UTC
//   [15]    version 2 only: the offset's remaining seconds, signed, -59..59
// Example: 2025-01-15 09:30:00.5 UTC is
//   01 00 00 00 0e df 19 77 18 1d cd 65 00 ff ff
// Fails with kTimestampZoneOffset for an offset whose minutes fall outside
// -32768..32767 or equal -1 (offsets of -119 to -60 seconds).
Result<std::string> writeTimestamp(const Time& t);
// The inverse. Offset -60 (minutes -1) reads as UTC; an offset equal to the
// local zone's at that instant reads as the local zone; any other as a fixed
// offset. Fails with kTimestampNoData, kTimestampVersion (tested first) or
// kTimestampLength.
Result<Time> readTimestamp(std::string_view bytes);

// "HH:MM:SS": the time of day at the offset the Time carries, fraction dropped.
std::string TimeOfDay(const Time& t);

// ---------------------------------------------------------------------------
// Local types. Each C++ type that travels has one LocalType, reached through
// TypeOf<T>::Get(); it lives for the process and is never changed.

enum class Kind : uint8_t {
  kBool,
  kInt,        // signed integer; `width` bytes
  kUint,       // unsigned integer; `width` bytes
  kString,     // std::string, a text
  kList,       // std::vector<elem>
  kOptional,   // std::optional<elem>: a reference that may be absent
  kRecord,     // a struct declared with CHATRPC_RECORD
  kTime,       // Time, self-encoded
  kFloat,      // float or double; `width` bytes
  kComplex,    // std::complex of float or double; `width` bytes per part
  kBytes,      // std::vector<uint8_t> or std::vector<std::byte>
  kMap,        // std::map or std::unordered_map<key, elem>
  kArray,      // std::array<elem, length>
  kInterface,  // Any: a value of a type registered by name, or nil
};

struct LocalType;

struct LocalField {
  std::string_view name;  // exactly as on the wire
  const LocalType* type;
  std::size_t offset;  // of the member inside its record
};

// Type-erased operations on a std::vector<E>, std::optional<E>,
// std::array<E, N> or a map.
struct ContainerOps {
  std::size_t (*size)(const void* c) = nullptr;
  const void* (*at)(const void* c, std::size_t i) = nullptr;
  void (*clear)(void* c) = nullptr;
  void (*reserve)(void* c, std::size_t n) = nullptr;
  void* (*append)(void* c) = nullptr;  // a default element; its address
  // Lists: to n elements, new ones default, in one step.
  void (*resize)(void* c, std::size_t n) = nullptr;
  // Maps: hands each pair to fn until fn returns false; false then.
  bool (*forEach)(const void* c, void* ctx,
                  bool (*fn)(void* ctx, const void* key,
                             const void* elem)) = nullptr;
  // Maps: n times, a default key filled by readKey, then the element at that
  // key, made default again, filled by readElem (a repeated key keeps the
  // last). False at the first read that fails.
  bool (*readPairs)(void* c, uint64_t n, void* ctx,
                    bool (*readKey)(void* ctx, void* key),
                    bool (*readElem)(void* ctx, void* elem)) = nullptr;
};

namespace internal {
class EncodeContext;
}  // namespace internal

struct LocalType {
  LocalType(Kind k, std::string n) : kind(k), name(std::move(n)) {}

  Kind kind;
  // The name in error texts and, for records and Time, in descriptions:
  // "bool", "int32", "uint64", "string", "list<Message>", "Message", "Time".
  std::string name;
  uint8_t width = 0;                // integers, floats: bytes
  const LocalType* elem = nullptr;  // lists, arrays, maps and optionals
  const LocalType* key = nullptr;   // maps
  std::size_t elemSize = 0;         // lists, arrays: sizeof the element
  std::size_t length = 0;           // arrays
  ContainerOps ops;                 // lists, arrays, maps and optionals
  std::vector<LocalField> fields;   // records, in declaration order
  // Records whose layout both ends know (the description records): their
  // predefined id; they are matched by position, never described. Else 0.
  TypeId fixedId = 0;
  // Records: writes n of them lying one after another from `first`, at `at`
  // in the message being built; where they end, or nullptr on a failure.
  char* (*putRecords)(internal::EncodeContext& ctx, const void* first,
                      std::size_t n, char* at) = nullptr;
};

template <class T>
struct TypeOf;  // Get(): the LocalType of T. Specialised below and by
                // CHATRPC_RECORD.

// Basic kinds.
template <>
struct TypeOf<bool> {
  static const LocalType& Get();
};
template <>
struct TypeOf<std::string> {
  static const LocalType& Get();
};
template <>
struct TypeOf<Time> {
  static const LocalType& Get();
};
namespace internal {
LocalType MakeInteger(bool isSigned, std::size_t width);
}  // namespace internal
// Integers of every width and signedness.
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct TypeOf<I> {
  static const LocalType& Get() {
    static const LocalType t =
        internal::MakeInteger(std::is_signed_v<I>, sizeof(I));
    return t;
  }
};

template <class E>
struct TypeOf<std::vector<E>> {
  static const LocalType& Get() {
    static const LocalType t = [] {
      const LocalType& e = TypeOf<E>::Get();
      LocalType l{Kind::kList, "list<" + e.name + ">"};
      l.elem = &e;
      l.elemSize = sizeof(E);
      l.ops.size = [](const void* c) {
        return static_cast<const std::vector<E>*>(c)->size();
      };
      l.ops.at = [](const void* c, std::size_t i) -> const void* {
        return &(*static_cast<const std::vector<E>*>(c))[i];
      };
      l.ops.clear = [](void* c) { static_cast<std::vector<E>*>(c)->clear(); };
      l.ops.reserve = [](void* c, std::size_t n) {
        static_cast<std::vector<E>*>(c)->reserve(n);
      };
      l.ops.append = [](void* c) -> void* {
        return &static_cast<std::vector<E>*>(c)->emplace_back();
      };
      l.ops.resize = [](void* c, std::size_t n) {
        static_cast<std::vector<E>*>(c)->resize(n);
      };
      return l;
    }();
    return t;
  }
};

template <class E>
struct TypeOf<std::optional<E>> {
  static const LocalType& Get() {
    static const LocalType t = [] {
      const LocalType& e = TypeOf<E>::Get();
      LocalType o{Kind::kOptional, "optional<" + e.name + ">"};
      o.elem = &e;
      o.ops.size = [](const void* c) -> std::size_t {
        return static_cast<const std::optional<E>*>(c)->has_value() ? 1 : 0;
      };
      o.ops.at = [](const void* c, std::size_t) -> const void* {
        return &**static_cast<const std::optional<E>*>(c);
      };
      o.ops.clear = [](void* c) { static_cast<std::optional<E>*>(c)->reset(); };
      o.ops.append = [](void* c) -> void* {
        return &static_cast<std::optional<E>*>(c)->emplace();
      };
      return o;
    }();
    return t;
  }
};

// Floats, complex numbers and byte strings: their own kinds, not a list of
// integers.
template <>
struct TypeOf<float> {
  static const LocalType& Get();
};
template <>
struct TypeOf<double> {
  static const LocalType& Get();
};
template <>
struct TypeOf<std::complex<float>> {
  static const LocalType& Get();
};
template <>
struct TypeOf<std::complex<double>> {
  static const LocalType& Get();
};
template <>
struct TypeOf<std::vector<uint8_t>> {
  static const LocalType& Get();
};
template <>
struct TypeOf<std::vector<std::byte>> {
  static const LocalType& Get();
};

template <class E, std::size_t N>
struct TypeOf<std::array<E, N>> {
  static const LocalType& Get() {
    static const LocalType t = [] {
      const LocalType& e = TypeOf<E>::Get();
      LocalType a{Kind::kArray,
                  "array<" + e.name + "," + std::to_string(N) + ">"};
      a.elem = &e;
      a.elemSize = sizeof(E);
      a.length = N;
      a.ops.size = [](const void*) { return N; };
      a.ops.at = [](const void* c, std::size_t i) -> const void* {
        return static_cast<const std::array<E, N>*>(c)->data() + i;
      };
      return a;
    }();
    return t;
  }
};

namespace internal {
// The LocalType of a map type M (std::map or std::unordered_map).
template <class M>
LocalType MakeMap() {
  using K = typename M::key_type;
  using E = typename M::mapped_type;
  const LocalType& k = TypeOf<K>::Get();
  const LocalType& e = TypeOf<E>::Get();
  LocalType m{Kind::kMap, "map<" + k.name + "," + e.name + ">"};
  m.key = &k;
  m.elem = &e;
  m.ops.size = [](const void* c) { return static_cast<const M*>(c)->size(); };
  m.ops.clear = [](void* c) { static_cast<M*>(c)->clear(); };
  m.ops.forEach = [](const void* c, void* ctx,
                     bool (*fn)(void*, const void*, const void*)) {
    for (const auto& [key, elem] : *static_cast<const M*>(c)) {
      if (!fn(ctx, &key, &elem)) return false;
    }
    return true;
  };
  m.ops.readPairs = [](void* c, uint64_t n, void* ctx,
                       bool (*readKey)(void*, void*),
                       bool (*readElem)(void*, void*)) {
    M& map = *static_cast<M*>(c);
    for (uint64_t i = 0; i < n; ++i) {
      K key{};
      if (!readKey(ctx, &key)) return false;
      // Keys written from an ordered map arrive in order: the hint at the
      // end makes each insertion constant time there.
      const std::size_t before = map.size();
      auto it = map.try_emplace(map.end(), std::move(key));
      if (map.size() == before) it->second = E{};
      if (!readElem(ctx, &it->second)) return false;
    }
    return true;
  };
  return m;
}
}  // namespace internal

template <class K, class E, class Less, class Alloc>
struct TypeOf<std::map<K, E, Less, Alloc>> {
  static const LocalType& Get() {
    static const LocalType t = internal::MakeMap<std::map<K, E, Less, Alloc>>();
    return t;
  }
};
template <class K, class E, class Hash, class Eq, class Alloc>
struct TypeOf<std::unordered_map<K, E, Hash, Eq, Alloc>> {
  static const LocalType& Get() {
    static const LocalType t =
        internal::MakeMap<std::unordered_map<K, E, Hash, Eq, Alloc>>();
    return t;
  }
};

// ---------------------------------------------------------------------------
// Dynamically typed values.

// Any: a value whose type travels with it, or nil. The value is shared and
// never changed once held, so an Any copies cheaply. A type travels inside an
// Any only once registered by name (RegisterInterfaceType below), at both
// ends under the same name; writing an Any of an unregistered type fails, and
// reading a name this process has not registered fails.
class Any {
 public:
  Any() = default;  // nil
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Any>) explicit Any(T value)
      : type_(&TypeOf<T>::Get()),
        value_(std::make_shared<const T>(std::move(value))) {}
  // For the decoder: a value of `type` at `value`.
  Any(const LocalType* type, std::shared_ptr<const void> value)
      : type_(type), value_(std::move(value)) {}

  bool IsNil() const { return value_ == nullptr; }
  // The value when it is a T; nullptr when nil or of another type.
  template <class T>
  const T* Get() const {
    return type_ == &TypeOf<T>::Get() ? static_cast<const T*>(value_.get())
                                      : nullptr;
  }
  const LocalType* type() const { return type_; }  // nullptr when nil
  const void* ptr() const { return value_.get(); }

 private:
  const LocalType* type_ = nullptr;
  std::shared_ptr<const void> value_;
};

template <>
struct TypeOf<Any> {
  static const LocalType& Get();
};

namespace internal {
struct InterfaceType {
  std::string name;
  const LocalType* type;
  std::shared_ptr<void> (*make)();  // a default value of `type`
};
Status RegisterInterface(std::string_view name, const LocalType& type,
                         std::shared_ptr<void> (*make)());
// Registered entries, never removed: nullptr when there is none.
const InterfaceType* InterfaceByName(std::string_view name);
const InterfaceType* InterfaceByType(const LocalType* type);
}  // namespace internal

// Lets values of T travel inside an Any under `name`, the name the peer knows
// the type by. Any thread, any time before such values are written or read;
// registering the same pair again does nothing. Fails with kPrefix and
// kInterfaceNameTaken or kInterfaceTypeNamed when the name or the type is
// already registered with another, and for an empty name.
template <class T>
Status RegisterInterfaceType(std::string_view name) {
  return internal::RegisterInterface(
      name, TypeOf<T>::Get(),
      []() -> std::shared_ptr<void> { return std::make_shared<T>(); });
}

}  // namespace chatrpc::codec

#include "codec/internal/record_writer.h"

namespace chatrpc::codec {

// Declares that the record T travels, with its members in wire order; each
// member's name is its name on the wire, so no name is typed twice. Put it at
// global scope after the struct, in the header that declares the struct:
//   namespace chat {
//   struct Message {
//     std::string UserID;
//     std::string Content;
//     codec::Time Timestamp;
//   };
//   }  // namespace chat
//   CHATRPC_RECORD(chat::Message, UserID, Content, Timestamp);
// The record's name in descriptions is T without its namespaces. T must be
// default-constructible; members of a kind TypeOf does not know fail to
// compile.
#define CHATRPC_RECORD(T, ...) CHATRPC_RECORD_WITH_ID_(T, 0, __VA_ARGS__)

namespace internal {

// One member of a record R.
template <class R, class F>
LocalField Field(std::string_view name, F R::*member) {
  static const R probe{};
  const auto* base = reinterpret_cast<const char*>(&probe);
  const auto* at = reinterpret_cast<const char*>(&(probe.*member));
  return {name, &TypeOf<F>::Get(), static_cast<std::size_t>(at - base)};
}

LocalType MakeRecord(std::string_view qualifiedName, TypeId fixedId,
                     std::vector<LocalField> fields);

}  // namespace internal

// The machinery of CHATRPC_RECORD. fixedId: a predefined id (the description
// records only), else 0. Each member is visited by CHATRPC_FOR_EACH_, which
// expands its macro once per argument (up to 32).
#define CHATRPC_RECORD_WITH_ID_(T, fixedId, ...)                         \
  template <>                                                            \
  struct chatrpc::codec::TypeOf<T> {                                     \
    static const ::chatrpc::codec::LocalType& Get() {                    \
      static const ::chatrpc::codec::LocalType t = [] {                  \
        ::chatrpc::codec::LocalType r =                                  \
            ::chatrpc::codec::internal::MakeRecord(                      \
                #T, fixedId,                                             \
                {CHATRPC_FOR_EACH_(CHATRPC_FIELD_, T, __VA_ARGS__)});    \
        r.putRecords = &::chatrpc::codec::internal::PutRecords<T>;       \
        return r;                                                        \
      }();                                                               \
      return t;                                                          \
    }                                                                    \
    static void WriteFields(::chatrpc::codec::internal::RecordWriter& w, \
                            const T& v) {                                \
      CHATRPC_FOR_EACH_(CHATRPC_WRITE_FIELD_, T, __VA_ARGS__)            \
    }                                                                    \
  }
#define CHATRPC_FIELD_(T, m) ::chatrpc::codec::internal::Field(#m, &T::m),
#define CHATRPC_WRITE_FIELD_(T, m) w.Field(v.m);

#define CHATRPC_FOR_EACH_(macro, T, ...) \
  __VA_OPT__(CHATRPC_EXPAND_(CHATRPC_FOR_EACH_STEP_(macro, T, __VA_ARGS__)))
#define CHATRPC_FOR_EACH_STEP_(macro, T, m, ...) \
  macro(T, m) __VA_OPT__(                        \
      CHATRPC_FOR_EACH_AGAIN_ CHATRPC_PARENS_(macro, T, __VA_ARGS__))
#define CHATRPC_FOR_EACH_AGAIN_() CHATRPC_FOR_EACH_STEP_
#define CHATRPC_PARENS_ ()
#define CHATRPC_EXPAND_(...) CHATRPC_EXPAND4_(CHATRPC_EXPAND4_(__VA_ARGS__))
#define CHATRPC_EXPAND4_(...) CHATRPC_EXPAND3_(CHATRPC_EXPAND3_(__VA_ARGS__))
#define CHATRPC_EXPAND3_(...) CHATRPC_EXPAND2_(CHATRPC_EXPAND2_(__VA_ARGS__))
#define CHATRPC_EXPAND2_(...) CHATRPC_EXPAND1_(CHATRPC_EXPAND1_(__VA_ARGS__))
#define CHATRPC_EXPAND1_(...) CHATRPC_EXPAND0_(CHATRPC_EXPAND0_(__VA_ARGS__))
#define CHATRPC_EXPAND0_(...) __VA_ARGS__

// A value to write: a local type and the object. Does not own the object.
struct ValueRef {
  template <class T>
  requires(!std::is_same_v<T, ValueRef>)
      ValueRef(const T& v)  // NOLINT: implicit, so calls read naturally
      : type(&TypeOf<T>::Get()), ptr(&v) {}
  ValueRef(const LocalType* t, const void* p) : type(t), ptr(p) {}
  const LocalType* type;
  const void* ptr;
};

// A place to read a value into. Does not own the object.
struct HolderRef {
  // Not for HolderRef itself, which copies as usual.
  template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, HolderRef>)
      HolderRef(T& v)  // NOLINT: implicit, so calls read naturally
      : type(&TypeOf<T>::Get()), ptr(&v) {}
  HolderRef(const LocalType* t, void* p) : type(t), ptr(p) {}
  const LocalType* type;
  void* ptr;
};

// ---------------------------------------------------------------------------
// Byte sink and source.

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Takes all of bytes or fails; a failure's text is passed up unchanged.
  virtual Status Write(std::string_view bytes) = 0;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most size bytes into dst; *got = 0 means the
  // stream has ended. A failure's text is passed up unchanged.
  virtual Status Read(char* dst, std::size_t size, std::size_t* got) = 0;
  // True when single-byte reads cost no more than a call (an in-memory
  // source): the decoder then reads it directly, consuming exactly the bytes
  // of each value, without a read buffer of its own in front.
  virtual bool Cheap() const { return false; }
  // A cheap source may lend its next n bytes in place instead of copying
  // them: true, with *out viewing them (valid until the source is next read
  // or changed), and they count as read. False: nothing was taken; read them.
  virtual bool Lend(std::size_t n, std::string_view* out) {
    (void)n;
    (void)out;
    return false;
  }
};

// ---------------------------------------------------------------------------
// Writing.

// Writes top-level values to one stream. The type descriptions each value
// needs go ahead of it, once per stream; each message reaches the sink in one
// Write.
class ValueEncoder {
 public:
  explicit ValueEncoder(ByteSink& sink);
  ~ValueEncoder();
  ValueEncoder(const ValueEncoder&) = delete;
  ValueEncoder& operator=(const ValueEncoder&) = delete;

  // Fails with kPrefix+kNilValue for an absent optional or a nil Any given as
  // the value itself (a nil Any inside it is written), kPrefix+
  // kInterfaceNotRegistered for an Any holding a type never registered,
  // kPrefix+kMessageTooBig for a message of 2^33 bytes or more, a
  // timestamp's failure unchanged, or the sink's failure unchanged.
  // Description messages written before a failure stay written.
  Status WriteValue(ValueRef value);

 private:
  struct State;
  base::Mutex mu_;
  std::unique_ptr<State> state_ CHATRPC_GUARDED_BY(mu_);
};

// ---------------------------------------------------------------------------
// Reading.

// What a walk over one received value meets, in stream order, told without
// any local type: the stream describes itself. Every hook does nothing unless
// overridden. Names are the peer's: a remote type's name is the one its
// description carries (possibly empty), or for a predefined id the name text
// ("bool", "int", "uint", "float", "bytes", "string", "complex",
// "interface"; the description records by their record names). Views passed
// to a hook are valid only during the call.
class ValueVisitor {
 public:
  virtual ~ValueVisitor() = default;

  // One top-level value of the remote type `typeName` begins, and ends.
  virtual void BeginValue(std::string_view typeName) { (void)typeName; }
  virtual void EndValue() {}

  // A record; each field present on the stream is announced by Field before
  // its value, in stream order. Fields left out are not announced.
  virtual void BeginRecord(std::string_view typeName) { (void)typeName; }
  virtual void Field(std::string_view name) { (void)name; }
  virtual void EndRecord() {}
  // A list, or a fixed array, of `count` elements.
  virtual void BeginList(std::string_view typeName, uint64_t count) {
    (void)typeName;
    (void)count;
  }
  virtual void EndList() {}
  virtual void BeginArray(std::string_view typeName, uint64_t count) {
    (void)typeName;
    (void)count;
  }
  virtual void EndArray() {}
  // A map of `count` pairs: MapKey before each key, MapValue before the
  // value that goes with it.
  virtual void BeginMap(std::string_view typeName, uint64_t count) {
    (void)typeName;
    (void)count;
  }
  virtual void MapKey() {}
  virtual void MapValue() {}
  virtual void EndMap() {}

  virtual void Bool(bool v) { (void)v; }
  virtual void Int(int64_t v) { (void)v; }
  virtual void Uint(uint64_t v) { (void)v; }
  virtual void Float(double v) { (void)v; }
  virtual void Complex(double re, double im) {
    (void)re;
    (void)im;
  }
  virtual void Text(std::string_view v) { (void)v; }  // not validated
  virtual void Bytes(std::string_view v) { (void)v; }
  // A value of a type that writes its own bytes (Time is one).
  virtual void SelfEncoded(std::string_view typeName, std::string_view bytes) {
    (void)typeName;
    (void)bytes;
  }
  // A dynamically typed value: nil, or the concrete type's registered name,
  // then its value walked as a top-level value of that type, then the end.
  virtual void Nil() {}
  virtual void BeginInterface(std::string_view name,
                              std::string_view typeName) {
    (void)name;
    (void)typeName;
  }
  virtual void EndInterface() {}
};

struct DecoderLimits {
  // Messages announcing this many body bytes or more fail with
  // kInvalidMessageLength before anything of them is read.
  uint64_t maxMessage = uint64_t{1} << 33;
  // Some writers end the message inside a dynamically typed value, right
  // after a description of its concrete type, and go on with the value (its
  // concrete id, its bytes and the rest of the enclosing value) in the next
  // message. True: the reader follows into that message. False: such a
  // value fails as cut short (kUnexpectedEOF), for a reader that frames
  // values by their messages before it decodes them.
  bool valuesSpanMessages = true;
};

// Reads top-level values from one stream, taking in the peer's type
// descriptions on the way and matching its records to ours by field name.
// After any failure the position in the stream is not to be trusted; the
// decoder's tables stay valid.
class ValueDecoder {
 public:
  explicit ValueDecoder(ByteSource& source, DecoderLimits limits = {});
  ~ValueDecoder();
  ValueDecoder(const ValueDecoder&) = delete;
  ValueDecoder& operator=(const ValueDecoder&) = delete;

  // Reads the next value into holder. Local fields that the value does not
  // carry keep what they held; maps, lists and byte strings are replaced. On
  // failure the holder may be partly filled. Besides the stream's and the
  // matching texts: "value for \"F\" out of range" (no prefix) for a number
  // too large for the local field F ("element of F" inside a list, array or
  // map; the type's name at top level); kPrefix+kArrayCountDiffers for an
  // array whose count is not its length; kPrefix+kInterfaceNameUnknown for an
  // Any whose name is not registered here; kPrefix+"local interface type ...
  // can only be decoded from remote interface type; received concrete type
  // ..." for an Any holder and a value that is not dynamically typed.
  Status ReadValue(HolderRef holder);
  // Reads the next value and drops it.
  Status SkipValue();
  // Reads the next value and tells visitor what it holds, by the peer's
  // descriptions alone. Fails as SkipValue does and, since the value inside
  // a dynamically typed one is walked too (SkipValue passes over its bytes),
  // with the failures of that value; the visitor may then have seen part of
  // the value, and BeginValue without EndValue.
  Status WalkValue(ValueVisitor& visitor);

  // Decodes one description message (its count and body) on its own, as
  // ReadValue takes one in, and keeps nothing: for a reader that checks
  // descriptions as they arrive, before the value they precede. REQUIRES:
  // message is whole and its TypeId negative. Fails with ReadValue's texts
  // for a description (kPrefix+kDuplicateType for an id below 64,
  // kExtraData, a record's decoding failures).
  static Status CheckDescription(std::string_view message);

 private:
  struct State;
  base::Mutex mu_;
  std::unique_ptr<State> state_ CHATRPC_GUARDED_BY(mu_);
};

// An in-memory stream end: appends, and yields what was appended.
class StringSink : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    data.append(bytes);
    return {};
  }
  std::string data;
};

class StringSource : public ByteSource {
 public:
  StringSource() = default;
  explicit StringSource(std::string bytes) : data_(std::move(bytes)) {}
  Status Read(char* dst, std::size_t size, std::size_t* got) override;
  bool Cheap() const override { return true; }
  bool Lend(std::size_t n, std::string_view* out) override;
  // Adds bytes at the end; bytes already read are dropped.
  void Append(std::string_view bytes);
  // Counts the next n bytes as read. REQUIRES: n <= remaining().
  void Skip(std::size_t n) {
    assert(n <= remaining());
    pos_ += n;
  }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::string_view unread() const {
    return std::string_view(data_).substr(pos_);
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Framing without decoding, for readers that gather bytes before decoding
// (an event loop).

// The message at the start of bytes, as far as it has arrived.
struct MessageHead {
  // Its count and body, in bytes; 0 while the body has not all arrived.
  std::size_t size = 0;
  // The body's TypeId (its low 32 bits), once the bytes that hold it are in;
  // none for an empty body or a malformed id.
  std::optional<TypeId> id;
};
// Fails for a count that is malformed or not below limits.maxMessage
// (kPrefix+kUintOutOfRange, kInvalidMessageLength).
Result<MessageHead> PeekMessage(std::string_view bytes,
                                DecoderLimits limits = {});

struct ValuesFrame {
  // The bytes that hold the values, counts included; 0 while they have not
  // all arrived.
  std::size_t size = 0;
  // The bytes of the description messages among them, counts included. While
  // the values have not all arrived: those among the complete messages so far.
  std::size_t descriptionBytes = 0;
};
// Walks `values` top-level values at the start of bytes (a stream position).
// Fails for a count that is malformed or not below limits.maxMessage
// (kPrefix+kUintOutOfRange, kInvalidMessageLength).
Result<ValuesFrame> FrameValues(std::string_view bytes, int values,
                                DecoderLimits limits = {});
// FrameValues(...).size alone.
inline Result<std::size_t> CompleteValuesSize(std::string_view bytes,
                                              int values,
                                              DecoderLimits limits = {}) {
  Result<ValuesFrame> frame = FrameValues(bytes, values, limits);
  if (!frame.ok()) return frame.status();
  return frame->size;
}

}  // namespace chatrpc::codec
