#pragma once
// Records: CHATRPC_RECORD, which declares that a struct travels, and the
// machinery it expands to. Included by codec/codec.h.

#include <cstddef>
#include <string_view>
#include <vector>

#include "codec/detail/record_writer.h"
#include "codec/local_type.h"
#include "codec/type_id.h"

namespace chatrpc::codec {

// Declares that the record T travels, with its members in wire order; each
// member's name is its name on the wire, so no name is typed twice. Put it at
// global scope after the struct, in the header that declares the struct:
//   namespace chat {
//   struct Message {
//     std::string UserID;
//     std::string Content;
//     codec::Time Timestamp;
//   };
//   }  // namespace chat
//   CHATRPC_RECORD(chat::Message, UserID, Content, Timestamp);
// The record's name in descriptions is T without its namespaces. T must be
// default-constructible; members of a kind TypeOf does not know fail to
// compile.
#define CHATRPC_RECORD(T, ...) CHATRPC_RECORD_WITH_ID_(T, 0, __VA_ARGS__)

namespace internal {

// One member of a record R.
template <class R, class F>
LocalField Field(std::string_view name, F R::*member) {
  static const R probe{};
  const auto* base = reinterpret_cast<const char*>(&probe);
  const auto* at = reinterpret_cast<const char*>(&(probe.*member));
  return {name, &TypeOf<F>::Get(), static_cast<std::size_t>(at - base)};
}

LocalType MakeRecord(std::string_view qualifiedName, TypeId fixedId,
                     std::vector<LocalField> fields);

}  // namespace internal

// The machinery of CHATRPC_RECORD. fixedId: a predefined id (the description
// records only), else 0. Each member is visited by CHATRPC_FOR_EACH_, which
// expands its macro once per argument (up to 32).
#define CHATRPC_RECORD_WITH_ID_(T, fixedId, ...)                         \
  template <>                                                            \
  struct chatrpc::codec::TypeOf<T> {                                     \
    static const ::chatrpc::codec::LocalType& Get() {                    \
      static const ::chatrpc::codec::LocalType t = [] {                  \
        ::chatrpc::codec::LocalType r =                                  \
            ::chatrpc::codec::internal::MakeRecord(                      \
                #T, fixedId,                                             \
                {CHATRPC_FOR_EACH_(CHATRPC_FIELD_, T, __VA_ARGS__)});    \
        r.putRecords = &::chatrpc::codec::internal::PutRecords<T>;       \
        return r;                                                        \
      }();                                                               \
      return t;                                                          \
    }                                                                    \
    static void WriteFields(::chatrpc::codec::internal::RecordWriter& w, \
                            const T& v) {                                \
      CHATRPC_FOR_EACH_(CHATRPC_WRITE_FIELD_, T, __VA_ARGS__)            \
    }                                                                    \
  }
#define CHATRPC_FIELD_(T, m) ::chatrpc::codec::internal::Field(#m, &T::m),
#define CHATRPC_WRITE_FIELD_(T, m) w.Field(v.m);

#define CHATRPC_FOR_EACH_(macro, T, ...) \
  __VA_OPT__(CHATRPC_EXPAND_(CHATRPC_FOR_EACH_STEP_(macro, T, __VA_ARGS__)))
#define CHATRPC_FOR_EACH_STEP_(macro, T, m, ...) \
  macro(T, m) __VA_OPT__(                        \
      CHATRPC_FOR_EACH_AGAIN_ CHATRPC_PARENS_(macro, T, __VA_ARGS__))
#define CHATRPC_FOR_EACH_AGAIN_() CHATRPC_FOR_EACH_STEP_
#define CHATRPC_PARENS_ ()
#define CHATRPC_EXPAND_(...) CHATRPC_EXPAND4_(CHATRPC_EXPAND4_(__VA_ARGS__))
#define CHATRPC_EXPAND4_(...) CHATRPC_EXPAND3_(CHATRPC_EXPAND3_(__VA_ARGS__))
#define CHATRPC_EXPAND3_(...) CHATRPC_EXPAND2_(CHATRPC_EXPAND2_(__VA_ARGS__))
#define CHATRPC_EXPAND2_(...) CHATRPC_EXPAND1_(CHATRPC_EXPAND1_(__VA_ARGS__))
#define CHATRPC_EXPAND1_(...) CHATRPC_EXPAND0_(CHATRPC_EXPAND0_(__VA_ARGS__))
#define CHATRPC_EXPAND0_(...) __VA_ARGS__

}  // namespace chatrpc::codec
