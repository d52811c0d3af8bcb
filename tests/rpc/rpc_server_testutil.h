#pragma once
// A bounded RpcClient call for tests that talk to a real server: a call that
// has not ended within kCallWait is ended by closing the client, so a hang
// becomes a failure with a text instead of a stuck test.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <thread>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/rpc_client.h"

namespace rpc::testutil {

inline constexpr std::chrono::seconds kCallWait{10};
inline constexpr std::string_view kCallHung = "test: call did not end";

inline base::Status BoundedCall(RpcClient& client, std::string_view method,
                                codec::ValueRef arg, codec::HolderRef reply) {
  std::promise<base::Status> done;
  std::future<base::Status> result = done.get_future();
  // The holder travels as its parts: HolderRef's converting constructor
  // would take a HolderRef lvalue for a value to refer to.
  std::thread caller(
      [&client, method, arg, type = reply.type, ptr = reply.ptr, &done] {
        done.set_value(client.Call(method, arg, codec::HolderRef(type, ptr)));
      });
  if (result.wait_for(kCallWait) != std::future_status::ready) {
    (void)client.Close();  // ends every outstanding call
    if (result.wait_for(kCallWait) != std::future_status::ready) {
      std::fprintf(stderr, "%.*s: stuck even after Close\n",
                   static_cast<int>(method.size()), method.data());
      std::abort();
    }
    caller.join();
    return base::Status::Error(std::string(kCallHung));
  }
  caller.join();
  return result.get();
}

}  // namespace rpc::testutil
