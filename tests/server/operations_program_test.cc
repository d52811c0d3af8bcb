// Running chat-server for a team: retention and backups of a running
// service's store, its metrics and health.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

#include "chat/protocol.h"
#include "rpc/rpc_client.h"
#include "server/store.h"
#include "tests/server/program.h"
#include "tests/server/redis_server.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {
namespace {

using testutil::Eventually;
using testutil::TempDir;

// The entries' contents in order, read by a connection of the test's own;
// one "<error>" element when the file cannot be read.
std::vector<std::string> Contents(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT content FROM entries ORDER BY seq", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    out = {"<error>"};
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                       sqlite3_column_bytes(stmt, 0));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// A store of ten entries, "0" to "9"; the running service keeps the newest
// three, and the backup command copies them while it runs.
TEST(OperationsProgram, RetainsAndBacksUpWhileServing) {
  TempDir dir;
  const std::string store = dir.path() + "/chat.db";
  {
    Result<std::unique_ptr<Store>> s = Store::Open(store);
    ASSERT_THAT(s, testutil::Succeeds());
    std::vector<chat::Message> ten;
    for (int i = 0; i < 10; ++i) {
      ten.push_back({"u", std::to_string(i), codec::Time::NowUtc()});
    }
    ASSERT_EQ((*s)->Append(ten), Status());
  }
  Program serving({"--quiet", "--listen", "127.0.0.1:0", "--port-file",
                   "{dir}/port", "--store", store, "--retain-messages", "3"});
  ASSERT_TRUE(serving.started());
  ASSERT_FALSE(serving.Address().empty());
  const std::vector<std::string> newest = {"7", "8", "9"};
  EXPECT_TRUE(Eventually([&] { return Contents(store) == newest; }));

  const std::string copy = dir.path() + "/copy.db";
  Program backup({"backup", "--store", store, copy});
  ASSERT_TRUE(backup.started());
  EXPECT_EQ(backup.Wait(), 0);
  EXPECT_EQ(backup.Err(), "");
  EXPECT_EQ(Contents(copy), newest);

  Program again({"backup", "--store", store, copy});
  ASSERT_TRUE(again.started());
  EXPECT_EQ(again.Wait(), 1);
  EXPECT_EQ(again.Err(), "chat-server: backup " + copy + ": " +
                             std::string(kBackupExists) + "\n");
  serving.Signal(SIGTERM);
  EXPECT_EQ(serving.Wait(), 0);
}

// GET path from the metrics endpoint: the status and the body; 0 when it
// does not answer within two seconds.
std::pair<int, std::string> Get(const std::string& address,
                                const std::string& path) {
  httplib::Client http("http://" + address);
  http.set_connection_timeout(2, 0);
  http.set_read_timeout(2, 0);
  httplib::Result r = http.Get(path);
  if (!r) return {0, ""};
  return {r->status, r->body};
}

// The metrics endpoint's host:port from the service's "metrics on http://"
// line; empty when it is not logged in time.
std::string MetricsAddress(const Program& p) {
  constexpr std::string_view kLine = "metrics on http://";
  std::string address;
  (void)Eventually([&] {
    const std::string err = p.Err();
    const std::size_t at = err.find(kLine);
    if (at == std::string::npos) return false;
    const std::string rest = err.substr(at + kLine.size());
    address = rest.substr(0, rest.find('\n'));
    return true;
  });
  return address;
}

// The value of the series whose line starts with name (labels included);
// -1 when there is none.
double Value(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + name.size() + 2));
}

// Calls made through the service show up in /metrics, counted once each and
// timed once each; /healthz says "ok"; a probe of either writes no log line.
TEST(OperationsProgram, ServesMetricsAndHealth) {
  TempDir dir;
  Program p({"--listen", "127.0.0.1:0", "--port-file", "{dir}/port", "--store",
             dir.path() + "/chat.db", "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(p.started());
  const std::string address = p.Address();
  ASSERT_FALSE(address.empty());
  const std::string metrics = MetricsAddress(p);
  ASSERT_FALSE(metrics.empty());
  {
    auto rpc = rpc::RpcClient::Connect("tcp", address);
    ASSERT_THAT(rpc, testutil::Succeeds());
    std::vector<chat::Message> history;
    ASSERT_EQ(testutil::BoundedCall(**rpc, chat::kJoin, std::string("alice"),
                                    history),
              Status());
    for (int i = 0; i < 3; ++i) {
      bool ok = false;
      ASSERT_EQ(
          testutil::BoundedCall(
              **rpc, chat::kSendMessage,
              chat::Message{
                  "alice", std::string("m").append(std::to_string(i)), {}},
              ok),
          Status());
    }
  }
  // The notices of joining and leaving, and the three messages; the leaving
  // is committed after the connection closed.
  ASSERT_TRUE(Eventually([&] {
    return Value(Get(metrics, "/metrics").second,
                 "chat_messages_stored_total") == 5;
  }));
  const std::string logBefore = p.Err();
  EXPECT_EQ(Get(metrics, "/healthz"), std::make_pair(200, std::string("ok\n")));
  auto [status, text] = Get(metrics, "/metrics");
  EXPECT_EQ(status, 200);
  const std::string send = "{procedure=\"ChatServer.SendMessage\"";
  EXPECT_EQ(Value(text, std::string("chat_calls_total")
                            .append(send)
                            .append(",outcome=\"ok\"}")),
            3);
  EXPECT_EQ(
      Value(text,
            std::string("chat_call_seconds_count").append(send).append("}")),
      3);
  EXPECT_EQ(Value(text, std::string("chat_call_seconds_bucket")
                            .append(send)
                            .append(",le=\"+Inf\"}")),
            3);
  EXPECT_EQ(Value(text, "chat_users_joined_total"), 1);
  EXPECT_EQ(Value(text, "chat_connections_closed_total{reason=\"peer\"}"), 1);
  EXPECT_EQ(Value(text, "chat_log_lines_dropped_total"), 0);
  EXPECT_THAT(text, testing::HasSubstr(
                        "# TYPE chat_log_lines_dropped_total counter\n"));
  EXPECT_EQ(Get(metrics, "/nothing").first, 404);
  EXPECT_EQ(p.Err(), logBefore);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// On Redis, /healthz and chat_redis_up follow the command connection: 503
// with the reason while Redis is stopped, 200 again once it is back, and the
// reconnection is counted.
TEST(OperationsProgram, HealthFollowsRedis) {
  RedisServer redis;
  Program p({"--listen", "127.0.0.1:0", "--port-file", "{dir}/port", "--redis",
             redis.Address(), "--redis-lease", "600", "--metrics",
             "127.0.0.1:0"});
  ASSERT_TRUE(p.started());
  const std::string metrics = MetricsAddress(p);
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(Get(metrics, "/healthz"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(Value(Get(metrics, "/metrics").second, "chat_redis_up"), 1);
  EXPECT_EQ(
      Value(Get(metrics, "/metrics").second, "chat_redis_reconnects_total"), 0);

  redis.Stop();
  ASSERT_TRUE(
      Eventually([&] { return Get(metrics, "/healthz").first == 503; }));
  EXPECT_THAT(Get(metrics, "/healthz").second,
              testing::HasSubstr("redis is down"));
  EXPECT_EQ(Value(Get(metrics, "/metrics").second, "chat_redis_up"), 0);

  redis.Start();
  ASSERT_TRUE(
      Eventually([&] { return Get(metrics, "/healthz").first == 200; }));
  const std::string text = Get(metrics, "/metrics").second;
  EXPECT_EQ(Value(text, "chat_redis_up"), 1);
  EXPECT_GE(Value(text, "chat_redis_reconnects_total"), 1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace chatrpc::server
