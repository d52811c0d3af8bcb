#pragma once
// What tests need of an RpcClient beyond its public API: one built over a
// socket that is already connected (a scripted peer's), and a look at the
// state the wire cannot show.

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/unique_fd.h"
#include "rpc/rpc_client.h"

namespace chatrpc::rpc::internal {

class TlsConnection;

class ClientAccess {
 public:
  // An RpcClient over fd, a connected stream socket, with its reading thread
  // started. This is the last step of Connect; the socket options are left
  // as they are.
  static std::unique_ptr<RpcClient> Adopt(base::UniqueFd fd);
  // The same over tls, a TLS connection with its handshake done over fd.
  static std::unique_ptr<RpcClient> Adopt(base::UniqueFd fd,
                                          std::unique_ptr<TlsConnection> tls,
                                          const ClientOptions& options = {});
  // The number the next registered call will take.
  static uint64_t NextSeq(RpcClient& client);
  // True once the reading thread has ended (the shut-down flag).
  static bool ShutDown(RpcClient& client);
  // Waits until ShutDown or the timeout; returns ShutDown.
  static bool WaitShutDown(RpcClient& client,
                           std::chrono::milliseconds timeout);
  // The connection's descriptor, still owned by the client.
  static int Fd(RpcClient& client);
};

}  // namespace chatrpc::rpc::internal
