#pragma once
// Procedure: a procedure's name on the wire together with its argument and
// reply types, declared once and shared by a service and its callers:
//
//   inline constexpr rpc::Procedure<Pair, int64_t> kAdd{"Arith.Add"};
//   methods.Add(kAdd, handler);        // rpc/methods.h
//   client->Call(kAdd, pair, sum);     // rpc/rpc_client.h
//
// Both ends then take their types from the declaration, so a handler and a
// call that disagree with it on the argument or reply type do not compile.
// Arg and Reply must be types the codec knows (codec::TypeOf<T>). A value
// with no state of its own: it names, it does not own or register anything.

#include <string_view>

#include "base/version.h"

namespace chatrpc::rpc {

template <class Arg, class Reply>
struct Procedure {
  // As sent in each Request, e.g. "Arith.Add". The text must outlive every
  // use; a string literal does.
  std::string_view name;
};

}  // namespace chatrpc::rpc
