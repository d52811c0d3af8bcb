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
// Local types are declared once (CHATRPC_RECORD, codec/record.h) and then
// encode, decode, describe and match themselves. The C++ types and the kinds
// they travel as:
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
//
// This header is the contract: the failure texts, the references to values
// and holders, the byte sink and source, the encoder, the visitor and the
// decoder. It includes the rest, which a user need not include alone:
//   codec/type_id.h     the predefined type ids
//   codec/time.h        Time and its byte form
//   codec/local_type.h  what is known of each C++ type that travels
//   codec/record.h      CHATRPC_RECORD
//   codec/any.h         Any, dynamically typed values, and their names
//   codec/framing.h     DecoderLimits; framing messages without decoding
// Headers in codec/detail/ are installed because those above expand to
// them; they are not API.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/mutex.h"
#include "base/status.h"
#include "codec/any.h"
#include "codec/framing.h"
#include "codec/local_type.h"
#include "codec/record.h"
#include "codec/time.h"
#include "codec/type_id.h"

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
inline std::string UintTooLongText(std::size_t length, std::size_t left) {
  return "invalid uint data length " + std::to_string(length) +
         ": exceeds input size " + std::to_string(left);
}
inline std::string ByteCountTooLongText(uint64_t count, std::size_t left) {
  return "byte count " + std::to_string(count) + " exceeds input size " +
         std::to_string(left);
}
inline std::string ListTooLongText(uint64_t count) {
  return "decoding array or slice: length exceeds input size (" +
         std::to_string(count) + " elements)";
}
inline std::string ArrayCountDiffersText(uint64_t count, int64_t length) {
  return "array count " + std::to_string(count) + " differs from its length " +
         std::to_string(length);
}
// A value or a field whose type id the stream never described (or one of
// the reserved basic ids): it cannot be skipped.
inline std::string UndefinedTypeText(int32_t id) {
  return "bad data: undefined type id " + std::to_string(id);
}
// Dynamically typed values.
inline std::string InterfaceNotRegisteredText(std::string_view localName) {
  return "type not registered for interface: " + std::string(localName);
}
inline std::string InterfaceNameUnknownText(std::string_view name) {
  return "name not registered for interface: \"" + std::string(name) + "\"";
}
inline std::string InterfaceNameTakenText(std::string_view name) {
  return "interface name \"" + std::string(name) +
         "\" is registered for another type";
}
inline std::string InterfaceTypeNamedText(std::string_view localName) {
  return "type " + std::string(localName) +
         " is registered for interface under another name";
}
inline std::string NotStructText(std::string_view localName) {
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
  // InterfaceNotRegisteredText for an Any holding a type never registered,
  // kPrefix+kMessageTooBig for a message of 2^33 bytes or more, a
  // timestamp's failure unchanged, or the sink's failure unchanged.
  // Description messages written before a failure stay written.
  Status WriteValue(ValueRef value);

  // Gives back the room messages are built in, however large it has grown.
  // The encoder keeps it between values, so that a stream of values does
  // not make it again for each; a stream that goes idle (one of a server's
  // thousands of connections) calls this instead of keeping it.
  void ReleaseBuffer();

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
  // map; the type's name at top level); kPrefix+ArrayCountDiffersText for an
  // array whose count is not its length; kPrefix+InterfaceNameUnknownText for
  // an Any whose name is not registered here; kPrefix+"local interface type ...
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

}  // namespace chatrpc::codec
