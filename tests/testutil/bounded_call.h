#pragma once
// Bounded RpcClient calls for tests: a call that has not ended within kWait
// is ended by closing the client, so a hang becomes a failure with a text
// instead of a stuck test; if even Close does not end it, the run aborts.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/eventually.h"

namespace chatrpc::testutil {

// What a call that hung comes back as.
inline constexpr std::string_view kCallHung = "test: call did not end";

// Waits for the call on caller, which sets result, and joins caller.
// Returns the call's status, or kCallHung when it had to be ended by Close.
inline base::Status FinishCall(rpc::RpcClient& client, std::string_view method,
                               std::future<base::Status>& result,
                               std::thread& caller) {
  if (result.wait_for(kWait) != std::future_status::ready) {
    (void)client.Close();  // ends every outstanding call
    if (result.wait_for(kWait) != std::future_status::ready) {
      std::fprintf(stderr, "call %.*s stuck even after Close\n",
                   static_cast<int>(method.size()), method.data());
      std::abort();
    }
    caller.join();
    (void)result.get();
    return base::Status::Error(std::string(kCallHung));
  }
  caller.join();
  return result.get();
}

// client.Call on a thread of its own, waited for as FinishCall says.
inline base::Status BoundedCall(rpc::RpcClient& client, std::string_view method,
                                codec::ValueRef arg, codec::HolderRef reply) {
  std::promise<base::Status> done;
  std::future<base::Status> result = done.get_future();
  // The holder travels as its parts: HolderRef's converting constructor
  // would take a HolderRef lvalue for a value to refer to.
  std::thread caller(
      [&client, method, arg, type = reply.type, ptr = reply.ptr, &done] {
        done.set_value(client.Call(method, arg, codec::HolderRef(type, ptr)));
      });
  return FinishCall(client, method, result, caller);
}

// client.Call of a typed procedure on a thread of its own, as above.
template <class Arg, class Reply>
base::Status BoundedCall(rpc::RpcClient& client,
                         const rpc::Procedure<Arg, Reply>& procedure,
                         const std::type_identity_t<Arg>& arg, Reply& reply) {
  std::promise<base::Status> done;
  std::future<base::Status> result = done.get_future();
  std::thread caller(
      [&] { done.set_value(client.Call(procedure, arg, reply)); });
  return FinishCall(client, procedure.name, result, caller);
}

}  // namespace chatrpc::testutil
