#pragma once
// Local types: what the encoder and the decoder know of each C++ type that
// travels. Each has one LocalType, reached through TypeOf<T>::Get(); it lives
// for the process and is never changed. This header specialises TypeOf for
// the basic kinds and the standard containers; codec/record.h adds records,
// codec/any.h dynamically typed values. Included by codec/codec.h.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "codec/time.h"
#include "codec/type_id.h"

namespace chatrpc::codec {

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

// The predefined id a value of a basic kind travels under; 0 for the kinds
// that are described (lists, arrays, maps, records), self-encoded (Time) or
// travel as another (optionals, as their element).
constexpr TypeId BasicTypeId(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kComplex:
      return kComplexId;
    case Kind::kInterface:
      return kInterfaceId;
    default:
      return 0;
  }
}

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

}  // namespace chatrpc::codec
