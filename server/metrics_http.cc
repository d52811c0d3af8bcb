/*
 * Binds the address first and only then starts the thread that answers requests, so a taken port
 * shows up in Start's result. The route handlers reach their state through a raw pointer to the
 * heap-allocated Impl, which holds server, handlers and thread together until the destructor has
 * stopped the one and joined the other.
 */
#include "server/metrics_http.h"

#include <httplib.h>

#include <thread>
#include <utility>

#include "net/net.h"

namespace chatrpc::server {

struct MetricsEndpoint::Impl {
  httplib::Server http;
  Handlers handlers;
  std::thread thread;  // joined by ~MetricsEndpoint
};

MetricsEndpoint::MetricsEndpoint(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

MetricsEndpoint::~MetricsEndpoint() {
  // Stops before joining: the thread sits in listen_after_bind, and a join first would wait for a
  // loop nobody has ended.
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

base::Result<std::unique_ptr<MetricsEndpoint>> MetricsEndpoint::Start(
    const std::string& address, Handlers handlers) {
  const std::string where = "metrics " + address + ": ";
  base::Result<net::ListenAddress> at = net::ParseListenAddress(address);
  if (!at.ok()) return at.status().Prefixed(where);
  const std::string host = at->host.empty() ? "0.0.0.0" : at->host;

  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  httplib::Server& http = impl->http;
  // One worker: probes and scrapes are rare, and one stuck peer holds it
  // for the read timeout at most.
  http.new_task_queue = [] { return new httplib::ThreadPool(1); };
  http.set_keep_alive_max_count(1);
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  // Stays valid when impl moves into the endpoint below: the move hands over ownership, the Impl
  // keeps its address.
  Impl* self = impl.get();
  http.Get("/metrics", [self](const httplib::Request&, httplib::Response& r) {
    r.set_content(self->handlers.metrics(), "text/plain; version=0.0.4");
  });
  http.Get("/healthz", [self](const httplib::Request&, httplib::Response& r) {
    base::Status s = self->handlers.health();
    r.status = s.ok() ? 200 : 503;
    r.set_content(s.ok() ? "ok\n" : s.text() + "\n", "text/plain");
  });

  int port = at->port;
  if (port == 0) {
    port = http.bind_to_any_port(host);
  } else if (!http.bind_to_port(host, port)) {
    port = -1;
  }
  // Both ways of binding meet here: a failure is -1, and a request for port 0 has become the port
  // really bound.
  if (port <= 0) {
    return base::Status::Error(where + "cannot listen");
  }
  std::unique_ptr<MetricsEndpoint> endpoint(
      new MetricsEndpoint(std::move(impl)));
  // Brackets go back around an IPv6 host: ::1 with port 9100 reads [::1]:9100.
  endpoint->address_ =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
      std::to_string(port);
  endpoint->impl_->thread =
      std::thread([self] { self->http.listen_after_bind(); });
  return endpoint;
}

}  // namespace chatrpc::server
