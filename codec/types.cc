// Local types of the basic kinds and of the description records, and the
// process-wide TypeId registry.

#include <unordered_map>

#include "base/mutex.h"
#include "codec/codec.h"
#include "codec/internal/descriptions.h"

namespace codec {
namespace {

LocalType Basic(Kind kind, std::string name, uint8_t width = 0) {
  LocalType t{kind, std::move(name)};
  t.width = width;
  return t;
}

}  // namespace

#define CODEC_BASIC_(T, ...)                       \
  const LocalType& TypeOf<T>::Get() {              \
    static const LocalType t = Basic(__VA_ARGS__); \
    return t;                                      \
  }
CODEC_BASIC_(bool, Kind::kBool, "bool")
CODEC_BASIC_(std::string, Kind::kString, "string")
CODEC_BASIC_(Time, Kind::kTime, "Time")
#undef CODEC_BASIC_

}  // namespace codec

namespace codec::internal {

LocalType MakeInteger(bool isSigned, std::size_t width) {
  LocalType t{isSigned ? Kind::kInt : Kind::kUint,
              (isSigned ? "int" : "uint") + std::to_string(8 * width)};
  t.width = static_cast<uint8_t>(width);
  return t;
}

LocalType MakeRecord(std::string_view qualifiedName, TypeId fixedId,
                     std::vector<LocalField> fields) {
  std::string_view name = qualifiedName;
  if (const std::size_t colons = name.rfind("::");
      colons != std::string_view::npos) {
    name.remove_prefix(colons + 2);
  }
  LocalType t{Kind::kRecord, std::string(name)};
  t.fields = std::move(fields);
  t.fixedId = fixedId;
  return t;
}

}  // namespace codec::internal

namespace codec::internal {

const TypeIdentity* IdentityOf(const TypeDescription& d) {
  if (d.array) return &d.array->identity;
  if (d.list) return &d.list->identity;
  if (d.record) return &d.record->identity;
  if (d.map) return &d.map->identity;
  if (d.selfEncoded) return &d.selfEncoded->identity;
  if (d.byteFormEncoded) return &d.byteFormEncoded->identity;
  if (d.textFormEncoded) return &d.textFormEncoded->identity;
  return nullptr;
}

namespace {

// Each local type that has needed an id. Entries are never removed or
// changed, so pointers to them stay valid for the process.
struct Registry {
  base::Mutex mu;
  std::unordered_map<const LocalType*, std::pair<TypeId, TypeDescription>>
      entries GUARDED_BY(mu);
  TypeId next GUARDED_BY(mu) = kFirstUserTypeId;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives for the process
  return *r;
}

// `asField`: met first as the type of a record field, which names a list by
// its type's text form; met at top level a list has no name.
Registered RegisterLocked(Registry& r, const LocalType& type, bool asField)
    REQUIRES(r.mu) {
  switch (type.kind) {
    case Kind::kBool:
      return {kBoolId, nullptr};
    case Kind::kInt:
      return {kIntId, nullptr};
    case Kind::kUint:
      return {kUintId, nullptr};
    case Kind::kString:
      return {kStringId, nullptr};
    case Kind::kOptional:
      return RegisterLocked(r, *type.elem, asField);
    default:
      break;
  }
  if (auto it = r.entries.find(&type); it != r.entries.end()) {
    return {it->second.first, &it->second.second};
  }
  if (type.fixedId != 0) return {type.fixedId, nullptr};
  if (type.kind == Kind::kList) {
    // The element goes first, so it has the smaller id.
    const TypeId elem = RegisterLocked(r, *type.elem, true).id;
    const TypeId id = r.next++;
    TypeDescription d;
    d.list = ListDescription{{asField ? type.name : "", id}, elem};
    auto& e = r.entries[&type] = {id, std::move(d)};
    return {id, &e.second};
  }
  const TypeId id = r.next++;
  // Entered before its fields are examined: a record has a smaller id than
  // the new types of its fields.
  auto& entry = r.entries[&type];
  entry.first = id;
  if (type.kind == Kind::kTime) {
    entry.second.selfEncoded = SelfEncodedDescription{{type.name, id}};
    return {id, &entry.second};
  }
  RecordDescription rec{{type.name, id}, {}};
  for (const LocalField& f : type.fields) {
    rec.fields.push_back(
        {std::string(f.name), RegisterLocked(r, *f.type, true).id});
  }
  entry.second.record = std::move(rec);
  return {id, &entry.second};
}

}  // namespace

Registered Register(const LocalType& type) {
  Registry& r = TheRegistry();
  base::MutexLock lock(r.mu);
  return RegisterLocked(r, type, false);
}

}  // namespace codec::internal

using codec::LocalType;
using codec::TypeOf;
namespace ci = codec::internal;

const std::vector<const LocalType*>& ci::DescriptionRecords() {
  static const std::vector<const LocalType*> records = {
      &TypeOf<TypeDescription>::Get(),   &TypeOf<ArrayDescription>::Get(),
      &TypeOf<TypeIdentity>::Get(),      &TypeOf<ListDescription>::Get(),
      &TypeOf<RecordDescription>::Get(), &TypeOf<FieldDescription>::Get(),
      &TypeOf<MapDescription>::Get(),    &TypeOf<SelfEncodedDescription>::Get(),
  };
  return records;
}
