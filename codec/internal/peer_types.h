#pragma once
// The peer's types as a reader knows them: the predefined ids both ends share
// (the basic kinds and the description records, derived from the one
// declaration of those records) and the descriptions received on one stream.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "codec/internal/descriptions.h"

namespace chatrpc::codec::internal {

struct RemoteField {
  std::string name;
  TypeId id;
};

struct RemoteType {
  enum class Alt : int8_t {
    kNone,  // a description with no alternative present
    kBasic,
    kReserved,  // ids 9 to 15: no value of them can be read
    kArray,
    kList,
    kRecord,
    kMap,
    kSelf,      // self-encoded for this stream
    kByteForm,  // self-encoded through a general byte form
    kTextForm,  // self-encoded through a text form
  };
  Alt alt = Alt::kNone;
  std::string name;
  TypeId elem = 0;
  TypeId key = 0;
  int64_t length = 0;
  std::vector<RemoteField> fields;
};

// Ids 1 to 24: the basic kinds (9 to 15 reserved) and the description
// records. nullptr for any other id. Lives for the process.
const RemoteType* Predefined(TypeId id);

// The types one stream's peer has described, by id (64 upward). Received
// descriptions are never replaced.
class PeerTypes {
 public:
  // Predefined or received; nullptr when the id is neither.
  const RemoteType* Find(TypeId id) const {
    if (id >= kFirstUserTypeId) {
      auto it = received_.find(id);
      return it == received_.end() ? nullptr : &it->second;
    }
    return Predefined(id);
  }
  bool Received(TypeId id) const { return received_.contains(id); }
  // REQUIRES: id >= kFirstUserTypeId and not yet received.
  void Receive(TypeId id, const TypeDescription& d);
  // The text that names a remote type in error texts.
  std::string Text(TypeId id) const;

 private:
  std::unordered_map<TypeId, RemoteType> received_;
};

}  // namespace chatrpc::codec::internal
