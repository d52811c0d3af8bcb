// Local types of the basic kinds and of the description records, and the
// process-wide TypeId registry.

#include <unordered_map>

#include "base/mutex.h"
#include "codec/codec.h"
#include "codec/internal/descriptions.h"

namespace chatrpc::codec {
namespace {

LocalType Basic(Kind kind, std::string name, uint8_t width = 0) {
  LocalType t{kind, std::move(name)};
  t.width = width;
  return t;
}

}  // namespace

#define CHATRPC_BASIC_(T, ...)                     \
  const LocalType& TypeOf<T>::Get() {              \
    static const LocalType t = Basic(__VA_ARGS__); \
    return t;                                      \
  }
CHATRPC_BASIC_(bool, Kind::kBool, "bool")
CHATRPC_BASIC_(std::string, Kind::kString, "string")
CHATRPC_BASIC_(Time, Kind::kTime, "Time")
CHATRPC_BASIC_(float, Kind::kFloat, "float32", 4)
CHATRPC_BASIC_(double, Kind::kFloat, "float64", 8)
CHATRPC_BASIC_(std::complex<float>, Kind::kComplex, "complex64", 4)
CHATRPC_BASIC_(std::complex<double>, Kind::kComplex, "complex128", 8)
CHATRPC_BASIC_(Any, Kind::kInterface, "Any")
#undef CHATRPC_BASIC_

namespace {

// Byte strings of either element type: one byte each, the same operations.
template <class B>
LocalType MakeBytes() {
  static_assert(sizeof(B) == 1);
  using V = std::vector<B>;
  LocalType t{Kind::kBytes, "bytes"};
  t.ops.size = [](const void* c) { return static_cast<const V*>(c)->size(); };
  t.ops.at = [](const void* c, std::size_t i) -> const void* {
    return static_cast<const V*>(c)->data() + i;
  };
  t.ops.resize = [](void* c, std::size_t n) { static_cast<V*>(c)->resize(n); };
  return t;
}

}  // namespace

const LocalType& TypeOf<std::vector<uint8_t>>::Get() {
  static const LocalType t = MakeBytes<uint8_t>();
  return t;
}
const LocalType& TypeOf<std::vector<std::byte>>::Get() {
  static const LocalType t = MakeBytes<std::byte>();
  return t;
}

}  // namespace chatrpc::codec

namespace chatrpc::codec::internal {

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

}  // namespace chatrpc::codec::internal

namespace chatrpc::codec::internal {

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
      entries CHATRPC_GUARDED_BY(mu);
  TypeId next CHATRPC_GUARDED_BY(mu) = kFirstUserTypeId;
};

Registry& TheRegistry() {
  static Registry* r = new Registry;  // lives for the process
  return *r;
}

// `asField`: met first as the type of a record field, which names a list by
// its type's text form; met at top level a list has no name.
Registered RegisterLocked(Registry& r, const LocalType& type, bool asField)
    CHATRPC_REQUIRES(r.mu) {
  if (const TypeId basic = BasicTypeId(type.kind); basic != 0) {
    return {basic, nullptr};
  }
  if (type.kind == Kind::kOptional) {
    return RegisterLocked(r, *type.elem, asField);
  }
  if (auto it = r.entries.find(&type); it != r.entries.end()) {
    return {it->second.first, &it->second.second};
  }
  if (type.fixedId != 0) return {type.fixedId, nullptr};
  if (type.kind == Kind::kList || type.kind == Kind::kArray ||
      type.kind == Kind::kMap) {
    // The key and the element go first, so they have the smaller ids.
    const TypeId key =
        type.key != nullptr ? RegisterLocked(r, *type.key, true).id : 0;
    const TypeId elem = RegisterLocked(r, *type.elem, true).id;
    const TypeId id = r.next++;
    TypeIdentity identity{asField ? type.name : "", id};
    TypeDescription d;
    if (type.kind == Kind::kList) {
      d.list = ListDescription{std::move(identity), elem};
    } else if (type.kind == Kind::kArray) {
      d.array = ArrayDescription{std::move(identity), elem,
                                 static_cast<int64_t>(type.length)};
    } else {
      d.map = MapDescription{std::move(identity), key, elem};
    }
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

}  // namespace chatrpc::codec::internal

namespace chatrpc::codec::internal {
namespace {

// Types that may travel inside an Any, by name and by type. Entries are
// never removed, so pointers to them stay valid for the process.
struct Interfaces {
  base::Mutex mu;
  std::unordered_map<std::string, std::unique_ptr<InterfaceType>> byName
      CHATRPC_GUARDED_BY(mu);
  std::unordered_map<const LocalType*, const InterfaceType*> byType
      CHATRPC_GUARDED_BY(mu);
};

Interfaces& TheInterfaces() {
  static Interfaces* i = new Interfaces;  // lives for the process
  return *i;
}

std::string P(std::string text) { return std::string(kPrefix) + text; }

}  // namespace

Status RegisterInterface(std::string_view name, const LocalType& type,
                         std::shared_ptr<void> (*make)()) {
  if (name.empty()) return Status::Error(P("empty name for interface type"));
  Interfaces& in = TheInterfaces();
  base::MutexLock lock(in.mu);
  const auto named = in.byName.find(std::string(name));
  const auto typed = in.byType.find(&type);
  if (named != in.byName.end() && named->second->type != &type) {
    return Status::Error(P(InterfaceNameTakenText(name)));
  }
  if (typed != in.byType.end() && typed->second->name != name) {
    return Status::Error(P(InterfaceTypeNamedText(type.name)));
  }
  if (named != in.byName.end()) return {};
  auto entry = std::make_unique<InterfaceType>(
      InterfaceType{std::string(name), &type, make});
  in.byType.emplace(&type, entry.get());
  in.byName.emplace(std::string(name), std::move(entry));
  return {};
}

const InterfaceType* InterfaceByName(std::string_view name) {
  Interfaces& in = TheInterfaces();
  base::MutexLock lock(in.mu);
  const auto it = in.byName.find(std::string(name));
  return it == in.byName.end() ? nullptr : it->second.get();
}

const InterfaceType* InterfaceByType(const LocalType* type) {
  Interfaces& in = TheInterfaces();
  base::MutexLock lock(in.mu);
  const auto it = in.byType.find(type);
  return it == in.byType.end() ? nullptr : it->second;
}

}  // namespace chatrpc::codec::internal

using chatrpc::codec::LocalType;
using chatrpc::codec::TypeOf;
namespace ci = chatrpc::codec::internal;

const std::vector<const LocalType*>& ci::DescriptionRecords() {
  static const std::vector<const LocalType*> records = {
      &TypeOf<TypeDescription>::Get(),   &TypeOf<ArrayDescription>::Get(),
      &TypeOf<TypeIdentity>::Get(),      &TypeOf<ListDescription>::Get(),
      &TypeOf<RecordDescription>::Get(), &TypeOf<FieldDescription>::Get(),
      &TypeOf<MapDescription>::Get(),    &TypeOf<SelfEncodedDescription>::Get(),
  };
  return records;
}
