// RedisLog on its own, against a redis-server of the test's own: what its
// command thread does when commands never stop coming. Results come back on
// RedisLog's own threads (post runs them at once).

#include "server/redis_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "tests/server/redis_server.h"
#include "tests/testutil/eventually.h"

namespace chatrpc::server {
namespace {

using testutil::Eventually;

// One RedisLog with its log lines collected.
class LogOnRedis {
 public:
  explicit LogOnRedis(RedisOptions options) {
    RedisLog::Sinks sinks;
    sinks.log = [this](std::string line) {
      base::MutexLock lock(mu_);
      lines_ += line + "\n";
    };
    Result<std::unique_ptr<RedisLog>> opened = RedisLog::Open(
        std::move(options), [](std::function<void()> fn) { fn(); },
        std::move(sinks));
    EXPECT_TRUE(opened.ok()) << opened.status().text();
    if (opened.ok()) log = std::move(opened).value();
  }
  // Binds user and waits for the answer.
  Status Bind(const std::string& user) {
    std::atomic<bool> done{false};
    Status result = Status::Error("no answer");
    log->Bind(user, [&](Status s) {
      result = std::move(s);
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load(); }));
    return result;
  }
  std::string Lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }

  std::unique_ptr<RedisLog> log;

 private:
  mutable base::Mutex mu_;
  std::string lines_ CHATRPC_GUARDED_BY(mu_);
};

RedisOptions Options(const std::string& address,
                     std::chrono::milliseconds lease) {
  RedisOptions o;
  o.address = address;
  o.prefix = "test";
  o.lease = lease;
  return o;
}

SharedEntry Notice(const std::string& text) {
  return SharedEntry{chat::Message{"SYSTEM", text, {}}, "", ""};
}

bool Exists(const RedisServer& redis, const std::string& key) {
  Reply r = redis.Command({"EXISTS", key});
  return r && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
}

// Appends that keep coming faster than Redis takes them must not keep the
// lease from being renewed: the instance's mark never expires, and the
// other instance never declares its user disconnected.
TEST(RedisLog, LeaseIsRenewedWhileCommandsQueueWithoutPause) {
  RedisServer redis;
  const auto lease = std::chrono::milliseconds(300);
  LogOnRedis a(Options(redis.Address(), lease)),
      b(Options(redis.Address(), lease));
  ASSERT_TRUE(a.log && b.log);
  a.log->Start();
  b.log->Start();
  ASSERT_EQ(a.Bind("alice"), Status());
  const std::string alive = "test:alive:" + a.log->instance();

  std::atomic<int> inFlight{0};
  int expired = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    while (inFlight.load() < 2000) {
      ++inFlight;
      a.log->Append({Notice("busy")}, [&](Status) { --inFlight; });
    }
    expired += !Exists(redis, alive);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(expired, 0);
  EXPECT_TRUE(Exists(redis, "test:user:alice"));
  EXPECT_THAT(b.Lines(), testing::Not(testing::HasSubstr("is gone")));
  EXPECT_TRUE(Eventually([&] { return inFlight.load() == 0; }));
}

}  // namespace
}  // namespace chatrpc::server
