#pragma once
// RpcClient: remote procedure calls over one TCP connection, shared by any
// number of threads. Each call is a Request header and one argument value;
// each reply a Response header and one value, matched to its call by Seq in
// whatever order replies arrive. Owns the socket, its 4096-byte write and read
// buffers, one codec::ValueEncoder and one codec::ValueDecoder, and the one
// reading thread. Failures come back as Status texts: the service's own error
// text unchanged, the fixed texts below, the value stream's texts, and
// network failures in the platform's words ("dial tcp 127.0.0.1:1: ...",
// "read tcp L->R: ...", "write tcp L->R: ...").

#include <memory>
#include <string_view>

#include "base/status.h"
#include "codec/codec.h"

namespace rpc {

using base::Result;
using base::Status;

// Every call after Close, or after the reading thread ended; a second Close.
inline constexpr std::string_view kShutDown = "connection is shut down";
// The peer closed between two messages while calls were outstanding.
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
// Before a failure to decode a reply value into the caller's holder.
inline constexpr std::string_view kReadingBody = "reading body ";
// Before a failure to read a value that was to be discarded.
inline constexpr std::string_view kReadingErrorBody = "reading error body: ";
// The connection took fewer bytes than offered without an error.
inline constexpr std::string_view kShortWrite = "short write";

namespace internal {
class ClientAccess;  // rpc/internal/client_access.h: for tests
}  // namespace internal

class RpcClient {
 public:
  // Opens a connection to address ("host:port"; "[v6]:port"; an empty host is
  // this machine; the port may be a service name) over network "tcp", and
  // starts the reading thread. Nothing is written or read while connecting.
  // Fails with "dial tcp <addr>: <reason>" or "dial tcp: <reason>".
  static Result<std::unique_ptr<RpcClient>> Connect(std::string_view network,
                                                    std::string_view address);

  // Closes the connection if Close has not, and joins the reading thread.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls serviceMethod with argument and waits for the reply, which is
  // decoded into reply. Any thread; calls from several threads are pipelined.
  // argument and reply must stay alive until Call returns; reply is written
  // only by the reading thread and only before Call returns. No time limit.
  Status Call(std::string_view serviceMethod, codec::ValueRef argument,
              codec::HolderRef reply);

  // Closes the connection without waiting; outstanding calls fail, later ones
  // fail at once with kShutDown. A second Close returns kShutDown.
  Status Close();

 private:
  friend class internal::ClientAccess;
  struct Impl;
  explicit RpcClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace rpc
