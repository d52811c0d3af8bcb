#pragma once
// ThreadedServer: rpc::CallSession on TCP with a thread per connection,
// serving one rpc::Methods table, for the call layer's tests and benchmarks;
// not for deployment (threads of ended connections are joined only at Stop,
// and a failed accept ends accepting). The chat service has its own event
// loop. Start, once, listens and accepts on a thread of its own; Stop (or the
// destructor) closes the listener and every connection and joins all threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/call_session.h"

namespace chatrpc::testutil {

class ThreadedServer {
 public:
  // methods must outlive the server.
  explicit ThreadedServer(const rpc::Methods& methods,
                          rpc::SessionLimits limits = {});
  ~ThreadedServer();
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  // Listens on host (an IPv4 or IPv6 literal) at port (0: any free port).
  // Fails with "listen tcp <host>:<port>: <reason>".
  base::Status Start(std::string_view host = "127.0.0.1", uint16_t port = 0);
  // "127.0.0.1:port" or "[::1]:port", for RpcClient::Connect.
  std::string Address() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chatrpc::testutil
