#pragma once
// ServiceNotifier: tells the service manager that chat-server is ready and,
// when the manager watches it, that its event loop still turns. It speaks
// the manager's notification protocol through libsystemd (NOTIFY_SOCKET,
// WATCHDOG_USEC); without NOTIFY_SOCKET every call does nothing, so the
// program runs the same from a shell.
//
// Ownership and threads: the notifier owns one thread, started by Ready when
// the manager asked for watchdog pings, which it stops and joins on
// destruction. That thread only sleeps and posts; each ping is sent by the
// function it posts, on the event loop's thread, so a loop that is stuck
// sends none and the manager restarts the service.

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

namespace chatrpc::server {

class ServiceNotifier {
 public:
  // Runs a function on the event loop's thread; called from the notifier's
  // own thread. It, and whatever it posts to, must outlive the notifier.
  using Post = std::function<void(std::function<void()>)>;

  explicit ServiceNotifier(Post post);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends "READY=1" with status as the service's one-line status; with
  // WATCHDOG_USEC set for this process, starts posting a ping every half of
  // that interval. Call once, when the service listens.
  void Ready(std::string_view status);

  // The interval between pings: half of what the manager waits for one.
  // Zero when the manager does not watch this process.
  std::chrono::microseconds pingInterval() const { return pingInterval_; }

 private:
  Post post_;
  std::chrono::microseconds pingInterval_{0};
  std::jthread pinger_;
};

}  // namespace chatrpc::server
