#pragma once
// TcpProxy: forwards every connection made to it on 127.0.0.1 (a free port)
// to 127.0.0.1:<target>, so that a test can cut a program off from a server
// it uses and let it back in. One thread of its own, started by the
// constructor and joined by the destructor; every wait is bounded.

#include <chrono>
#include <memory>
#include <string>

namespace chatrpc::testutil {

class TcpProxy {
 public:
  explicit TcpProxy(int targetPort);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // "127.0.0.1:<port>"; empty when the proxy could not listen.
  std::string Address() const;
  // Closes every forwarded connection, and from now on closes each new one
  // at once. Returns once that holds.
  void Cut();
  // Forwards new connections again. Returns once that holds.
  void Restore();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chatrpc::testutil
