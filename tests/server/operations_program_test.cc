// Running chat-server for a team: retention and backups of a running
// service's store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/store.h"
#include "tests/server/program.h"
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

}  // namespace
}  // namespace chatrpc::server
