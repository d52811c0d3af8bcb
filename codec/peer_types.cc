/*
 * Brings a peer's types, known from two sources, into one form, RemoteType, that is looked up by
 * id. Predefined answers for the low ids from a table built once for the process out of the local
 * declarations of the description records. Receive converts a description that arrives for an id
 * from 64 up and keeps the result in its PeerTypes. Text gives the name for ids of both sorts.
 */
#include "codec/internal/peer_types.h"

#include <cassert>
#include <functional>

namespace chatrpc::codec::internal {
namespace {

// The predefined id of a type met inside a description record.
TypeId PredefinedId(const LocalType& t) {
  if (const TypeId basic = BasicTypeId(t.kind); basic != 0) return basic;
  switch (t.kind) {
    case Kind::kOptional:
      // An optional has no id of its own: it travels under the id of its element.
      return PredefinedId(*t.elem);
    case Kind::kList:
      // The one list among the description records.
      assert(t.elem->fixedId == kFieldDescriptionId);
      return kFieldListId;
    case Kind::kRecord:
      assert(t.fixedId != 0);
      return t.fixedId;
    default:  // no description record holds any other kind
      break;
  }
  assert(false && "no predefined id");
  return 0;
}

// A description record as the peer lays it out: the local declaration's
// fields, in order, each with its predefined id.
RemoteType FromLocal(const LocalType& t) {
  RemoteType r;
  r.alt = RemoteType::Alt::kRecord;
  r.name = t.name;
  // PredefinedId takes a record's id from its local type, not from the table being built, so
  // records may refer to one another whatever order they are entered in.
  for (const LocalField& f : t.fields) {
    r.fields.push_back({std::string(f.name), PredefinedId(*f.type)});
  }
  return r;
}

// The first part present decides the layout. The tests run in the order IdentityOf uses, so a
// description with several parts takes its name and its layout from the same one. With none
// present, alt keeps its initial value.
RemoteType FromDescription(const TypeDescription& d) {
  RemoteType t;
  if (const TypeIdentity* id = IdentityOf(d)) t.name = id->name;
  if (d.array) {
    t.alt = RemoteType::Alt::kArray;
    t.elem = d.array->elementId;
    t.length = d.array->length;
  } else if (d.list) {
    t.alt = RemoteType::Alt::kList;
    t.elem = d.list->elementId;
  } else if (d.record) {
    t.alt = RemoteType::Alt::kRecord;
    for (const FieldDescription& f : d.record->fields) {
      t.fields.push_back({f.name, f.id});
    }
  } else if (d.map) {
    t.alt = RemoteType::Alt::kMap;
    t.key = d.map->keyId;
    t.elem = d.map->elementId;
  } else if (d.selfEncoded) {
    t.alt = RemoteType::Alt::kSelf;
  } else if (d.byteFormEncoded) {
    t.alt = RemoteType::Alt::kByteForm;
  } else if (d.textFormEncoded) {
    t.alt = RemoteType::Alt::kTextForm;
  }
  return t;
}

}  // namespace

const RemoteType* Predefined(TypeId id) {
  static const std::vector<RemoteType>* table = [] {
    // Indexed directly by id, so slot 0 exists but is not handed out. The table is not freed, so
    // pointers into it stay valid for the process.
    auto* t = new std::vector<RemoteType>(kSelfEncodedDescriptionId + 1);
    const char* basics[] = {"",      "bool",   "int",     "uint",     "float",
                            "bytes", "string", "complex", "interface"};
    for (TypeId i = kBoolId; i <= 15; ++i) {
      (*t)[i].alt = i <= kInterfaceId ? RemoteType::Alt::kBasic
                                      : RemoteType::Alt::kReserved;
      (*t)[i].name = i <= kInterfaceId ? basics[i] : "_reserved1";
    }
    for (const LocalType* record : DescriptionRecords()) {
      (*t)[record->fixedId] = FromLocal(*record);
    }
    // The field list is not a record, so the loop over DescriptionRecords does not enter it.
    const LocalType& fieldList = TypeOf<std::vector<FieldDescription>>::Get();
    RemoteType& list = (*t)[kFieldListId];
    list.alt = RemoteType::Alt::kList;
    list.name = fieldList.name;
    list.elem = PredefinedId(*fieldList.elem);
    return t;
  }();
  if (id < 1 || id > kSelfEncodedDescriptionId) return nullptr;
  return &(*table)[id];
}

std::size_t RemoteType::Hash() const {
  std::size_t h = std::hash<std::string>()(name);
  auto mix = [&h](uint64_t v) {
    h = (h ^ v) * 0x9e3779b97f4a7c15ULL;
    // Multiplication carries bits upward only; the shift brings high ones back into the low bits.
    h ^= h >> 29;
  };
  mix(static_cast<uint64_t>(alt));
  mix(static_cast<uint32_t>(elem));
  mix(static_cast<uint32_t>(key));
  mix(static_cast<uint64_t>(length));
  for (const RemoteField& f : fields) {
    mix(std::hash<std::string>()(f.name));
    mix(static_cast<uint32_t>(f.id));
  }
  return h;
}

void PeerTypes::Receive(TypeId id, const TypeDescription& d) {
  // The caller must make sure that the id is 64 or more and not yet received.
  assert(id >= kFirstUserTypeId && !Received(id));
  received_.Add(Entry{id, {}, Interned<RemoteType>::Of(FromDescription(d))});
}

std::string PeerTypes::Text(TypeId id) const {
  // Ids 9 to 15 give "_reserved1"; 16 to 63 end as "unknown type", even those Predefined has an
  // entry for.
  if (id >= 1 && id <= 15) return Predefined(id)->name;
  if (id >= kFirstUserTypeId) {
    const RemoteType* t = Find(id);
    if (t != nullptr && t->alt != RemoteType::Alt::kNone) return t->name;
  }
  return "unknown type";
}

}  // namespace chatrpc::codec::internal
