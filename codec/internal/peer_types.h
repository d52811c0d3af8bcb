#pragma once
// The peer's types as a reader knows them: the predefined ids both ends share
// (the basic kinds and the description records, derived from the one
// declaration of those records) and the descriptions received on one stream,
// each shared with the other streams that received an equal one.

#include <cstdint>
#include <string>
#include <vector>

#include "base/flat_table.h"
#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "codec/internal/interned.h"

namespace chatrpc::codec::internal {

struct RemoteField {
  std::string name;
  TypeId id;
  bool operator==(const RemoteField&) const = default;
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
  bool operator==(const RemoteType&) const = default;
  std::size_t Hash() const;
};

// Ids 1 to 24: the basic kinds (9 to 15 reserved) and the description
// records. nullptr for any other id. Lives for the process.
const RemoteType* Predefined(TypeId id);

// The types one stream's peer has described, by id (64 upward). Received
// descriptions are never replaced. Each is held through the shared pool, so
// the stream itself keeps an id, two marks and a pointer per description.
class PeerTypes {
 public:
  // Predefined or received; nullptr when the id is neither. The pointer
  // stays valid while this table lives.
  const RemoteType* Find(TypeId id) const {
    if (id >= kFirstUserTypeId) {
      const Entry* e = received_.Find(id);
      return e == nullptr ? nullptr : e->type.get();
    }
    return Predefined(id);
  }
  bool Received(TypeId id) const { return received_.Find(id) != nullptr; }
  // REQUIRES: id >= kFirstUserTypeId and not yet received.
  void Receive(TypeId id, const TypeDescription& d);
  // The text that names a remote type in error texts.
  std::string Text(TypeId id) const;

  // The reader's marks on a received id while it checks the types nested in
  // it (ValueDecoder's Prepare); nullptr when the id was not received.
  struct Marks {
    bool prepared = false;   // every nested type checked
    bool preparing = false;  // being checked, further up the stack
  };
  // Valid until the next Receive.
  Marks* MarksOf(TypeId id) {
    Entry* e = received_.Find(id);
    return e == nullptr ? nullptr : &e->marks;
  }

 private:
  struct Entry {
    TypeId id = 0;  // 0: an empty slot
    Marks marks;
    Interned<RemoteType> type;
  };
  struct ById {
    using Key = TypeId;
    static TypeId KeyOf(const Entry& e) { return e.id; }
    static bool IsEmpty(const Entry& e) { return e.id == 0; }
    static std::size_t Hash(TypeId id) { return static_cast<uint32_t>(id); }
  };
  base::FlatTable<Entry, ById> received_;
};

}  // namespace chatrpc::codec::internal
