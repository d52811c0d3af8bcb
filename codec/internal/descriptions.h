#pragma once
// The description records: how a stream tells its reader about a type. Both
// ends know their layouts under the predefined ids 16 to 24, so they are never
// described themselves and are matched by position, not by name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace chatrpc::codec::internal {

inline constexpr TypeId kTypeDescriptionId = 16;
inline constexpr TypeId kArrayDescriptionId = 17;
inline constexpr TypeId kTypeIdentityId = 18;
inline constexpr TypeId kListDescriptionId = 19;
inline constexpr TypeId kRecordDescriptionId = 20;
inline constexpr TypeId kFieldDescriptionId = 21;
inline constexpr TypeId kFieldListId = 22;  // list of FieldDescription
inline constexpr TypeId kMapDescriptionId = 23;
inline constexpr TypeId kSelfEncodedDescriptionId = 24;

struct TypeIdentity {
  std::string name;  // informational: used only in error texts
  TypeId id = 0;
  bool operator==(const TypeIdentity&) const = default;
};
struct ArrayDescription {
  TypeIdentity identity;
  TypeId elementId = 0;
  int64_t length = 0;
  bool operator==(const ArrayDescription&) const = default;
};
struct ListDescription {
  TypeIdentity identity;
  TypeId elementId = 0;
  bool operator==(const ListDescription&) const = default;
};
struct FieldDescription {
  std::string name;
  TypeId id = 0;
  bool operator==(const FieldDescription&) const = default;
};
// A field's position in `fields` is its number in values of the record.
struct RecordDescription {
  TypeIdentity identity;
  std::vector<FieldDescription> fields;
  bool operator==(const RecordDescription&) const = default;
};
struct MapDescription {
  TypeIdentity identity;
  TypeId keyId = 0;
  TypeId elementId = 0;
  bool operator==(const MapDescription&) const = default;
};
struct SelfEncodedDescription {
  TypeIdentity identity;
  bool operator==(const SelfEncodedDescription&) const = default;
};

// Exactly one alternative is present on a well-formed description.
struct TypeDescription {
  std::optional<ArrayDescription> array;
  std::optional<ListDescription> list;
  std::optional<RecordDescription> record;
  std::optional<MapDescription> map;
  // Types that write their own bytes for this stream (Time).
  std::optional<SelfEncodedDescription> selfEncoded;
  // Types that write their own bytes through a general byte form.
  std::optional<SelfEncodedDescription> byteFormEncoded;
  // Types that write their own bytes through a text form.
  std::optional<SelfEncodedDescription> textFormEncoded;
  bool operator==(const TypeDescription&) const = default;
};

// The identity of whichever alternative is present; nullptr when none is.
const TypeIdentity* IdentityOf(const TypeDescription& d);

// The process-wide id of a local type, assigned (with its description built)
// on first use: predefined ids for basic kinds; the next free id from 64 for
// records, Time and lists. An optional is its element's type.
struct Registered {
  TypeId id;
  const TypeDescription* description;  // nullptr for basic kinds
};
Registered Register(const LocalType& type);

// The local types of the description records (TypeDescription and the
// records it is made of), each with its predefined id in fixedId. The peer's
// layouts of ids 16 to 24 are derived from them.
const std::vector<const LocalType*>& DescriptionRecords();

}  // namespace chatrpc::codec::internal

// The one declaration of each record's layout, under its predefined id.
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::TypeIdentity,
                        codec::internal::kTypeIdentityId, name, id);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::ArrayDescription,
                        codec::internal::kArrayDescriptionId, identity,
                        elementId, length);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::ListDescription,
                        codec::internal::kListDescriptionId, identity,
                        elementId);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::FieldDescription,
                        codec::internal::kFieldDescriptionId, name, id);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::RecordDescription,
                        codec::internal::kRecordDescriptionId, identity,
                        fields);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::MapDescription,
                        codec::internal::kMapDescriptionId, identity, keyId,
                        elementId);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::SelfEncodedDescription,
                        codec::internal::kSelfEncodedDescriptionId, identity);
CHATRPC_RECORD_WITH_ID_(chatrpc::codec::internal::TypeDescription,
                        codec::internal::kTypeDescriptionId, array, list,
                        record, map, selfEncoded, byteFormEncoded,
                        textFormEncoded);
