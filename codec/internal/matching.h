#pragma once
// Matching a peer's types to our own on receipt: records field by field by
// name (the description records by position, since both ends declare them
// alike), everything else by compatibility of kinds. A plan is built once per
// (local type, remote id) and kept for the stream, shared with the streams
// that built an equal one (codec/internal/interned.h); a failed match is not
// kept.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  struct Built {
    const LocalType* local;
    TypeId remote;
    Interned<Plan> plan;
  };

  const PeerTypes& peer_;
  // Sorted by (local, remote); a stream builds a few, one per record type.
  std::vector<Built> plans_;
};

}  // namespace chatrpc::codec::internal
