#pragma once
// MetricsEndpoint: GET /metrics and GET /healthz over HTTP, served by a
// thread of its own (one worker; a request is read within 5 s and each
// connection serves one request), so that a scraper never touches the event
// loop. Nothing it serves is logged and nothing reaches the chat.
//
//   GET /metrics  200, the metrics text (text/plain; version=0.0.4)
//   GET /healthz  200 "ok\n", or 503 and the reason on one line
//   else          404
//
// Owned by main; owns the HTTP server and its thread, which the destructor
// stops and joins. The handlers run on that thread and must outlive it.

#include <functional>
#include <memory>
#include <string>

#include "base/status.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace chatrpc::server {

class MetricsEndpoint {
 public:
  struct Handlers {
    std::function<std::string()> metrics;  // the /metrics body
    std::function<base::Status()> health;  // failure: 503 with its text
  };
  // Listens at address (HOST:PORT; port 0 picks a free one) and serves on a
  // new thread. Fails with "metrics <address>: " and the cause.
  static base::Result<std::unique_ptr<MetricsEndpoint>> Start(
      const std::string& address, Handlers handlers);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The bound address, "127.0.0.1:9100" or "[::1]:9100".
  const std::string& Address() const { return address_; }

 private:
  struct Impl;
  explicit MetricsEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string address_;
};

}  // namespace chatrpc::server
