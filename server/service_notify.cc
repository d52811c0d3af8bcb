#include "server/service_notify.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace chatrpc::server {

ServiceNotifier::ServiceNotifier(Post post) : post_(std::move(post)) {}

// The jthread member asks the pinger to stop and joins it.
ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::Ready(std::string_view status) {
  // Failures to notify have nobody to be reported to: without a manager
  // listening there is nothing to tell, and with one a lost READY shows up
  // there as a start that timed out.
  const std::string state = "READY=1\nSTATUS=" + std::string(status);
  (void)sd_notify(0, state.c_str());

  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  pingInterval_ = std::chrono::microseconds(usec / 2);
  pinger_ = std::jthread([this](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    // The wait ends at once when stop is requested, so the destructor never
    // waits out an interval.
    for (;;) {
      wake.wait_for(lock, stop, pingInterval_, [] { return false; });
      if (stop.stop_requested()) return;
      post_([] { (void)sd_notify(0, "WATCHDOG=1"); });
    }
  });
}

}  // namespace chatrpc::server
