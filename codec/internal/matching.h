#pragma once
// Matching a peer's types to our own on receipt: records field by field by
// name (the description records by position, since both ends declare them
// alike), everything else by compatibility of kinds. A plan is built once per
// (local type, remote id) and kept for the stream, shared with the streams
// that built an equal one (codec/internal/interned.h); a failed match is not
// kept.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/flat_table.h"
#include "codec/codec.h"
#include "codec/internal/interned.h"
#include "codec/internal/peer_types.h"

namespace chatrpc::codec::internal {

// How one remote field number is decoded: into `local`, or skipped by the
// remote type when `local` is null.
struct FieldPlan {
  const LocalField* local = nullptr;
  TypeId remote = 0;
  Kind kind = Kind::kBool;  // local->type->kind, at hand
  bool operator==(const FieldPlan&) const = default;
};
struct Plan {
  std::vector<FieldPlan> fields;  // by remote field number
  int matched = 0;                // fields that decode into a local field
  bool operator==(const Plan&) const = default;
  std::size_t Hash() const;
};

class Matcher {
 public:
  // peer must outlive the matcher.
  explicit Matcher(const PeerTypes& peer) : peer_(peer) {}

  // Whether values of remote id can be read into local (record fields are
  // matched later, by PlanFor).
  bool Compatible(const LocalType& local, TypeId remote) const;

  // The plan for reading values of remote id into the record local; nullptr
  // with *err set (without kPrefix) when they do not match: kUnknownTypeId,
  // NotStructText, an empty remote field name, a field of a wrong type.
  const Plan* PlanFor(const LocalType& local, TypeId remote, std::string* err);

 private:
  struct Key {
    const LocalType* local;
    TypeId remote;
    bool operator==(const Key&) const = default;
  };
  struct Built {
    Key key{nullptr, 0};  // a null local type: an empty slot
    Interned<Plan> plan;
  };
  struct ByKey {
    using Key = Matcher::Key;
    static Key KeyOf(const Built& b) { return b.key; }
    static bool IsEmpty(const Built& b) { return b.key.local == nullptr; }
    static std::size_t Hash(const Key& k) {
      return std::hash<const void*>()(k.local) ^
             static_cast<uint32_t>(k.remote) * 0x9e3779b97f4a7c15ULL;
    }
  };

  const PeerTypes& peer_;
  base::FlatTable<Built, ByKey> plans_;
};

}  // namespace chatrpc::codec::internal
