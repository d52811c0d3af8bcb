// RedisLog on its own, against a redis-server of the test's own: what its
// command thread does when commands never stop coming and when Redis is cut
// off. Results come back on RedisLog's own threads (post runs them at once).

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
#include "tests/testutil/tcp_proxy.h"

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

// Redis is cut off while five users leave, with room for two notices: the
// notices beyond it are dropped (counted, logged), the unbinds are not, so
// every ID is free once Redis is back.
TEST(RedisLog, UnbindsSurviveTheNoticeCapDuringAnOutage) {
  RedisServer redis;
  testutil::TcpProxy proxy(redis.port());
  RedisOptions o = Options(proxy.Address(), std::chrono::seconds(20));
  o.maxQueuedNotices = 2;
  LogOnRedis a(o);
  ASSERT_TRUE(a.log);
  a.log->Start();
  const std::vector<std::string> users = {"u1", "u2", "u3", "u4", "u5"};
  for (const std::string& u : users) ASSERT_EQ(a.Bind(u), Status());

  proxy.Cut();
  for (const std::string& u : users) {
    a.log->Append({Notice(u + " left the chat")}, nullptr);
    a.log->Unbind(u);
  }
  EXPECT_TRUE(Eventually([&] { return a.log->droppedNotices() == 3; }));
  proxy.Restore();
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& u : users) {
      if (Exists(redis, "test:user:" + u)) return false;
    }
    return true;
  }));
  EXPECT_FALSE(Exists(redis, "test:members:" + a.log->instance()));
  EXPECT_THAT(a.Lines(), testing::HasSubstr(
                             "3 notices were dropped while Redis was away"));
}

}  // namespace
}  // namespace chatrpc::server
