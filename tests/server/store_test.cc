#include "server/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {
namespace {

using ::chatrpc::testutil::ReadFile;
using ::chatrpc::testutil::Succeeds;

using chat::Message;
using codec::Time;
using testing::StartsWith;
using Messages = std::vector<Message>;

void WriteBytes(const std::string& path, const std::string& bytes,
                std::size_t at = 0) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!f) f.open(path, std::ios::binary | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs sql on a database of some other program's making.
void Sqlite(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The first column of the first row of sql, read by a connection of its own
// (beside any the store holds); -1 when it fails.
int64_t SqliteInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  int64_t out = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK &&
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    out = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

// Entries whose contents are their numbers, "0" to "n-1", stamped a day
// apart from firstDay (days since year 1).
Messages Numbered(int n, int64_t firstDay = 739'000) {
  Messages out;
  for (int i = 0; i < n; ++i) {
    out.push_back(
        Message{"u", std::to_string(i), Time::Utc((firstDay + i) * 24 * 3600)});
  }
  return out;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const std::string& name) const {
    return dir_.path() + "/" + name;
  }

  std::unique_ptr<Store> Open(const std::string& path) {
    Result<std::unique_ptr<Store>> s = Store::Open(path);
    EXPECT_THAT(s, Succeeds());
    return s.ok() ? std::move(s).value() : nullptr;
  }

  testutil::TempDir dir_;
};

// Every field survives, bytes that are not UTF-8 included, in each zone;
// Last takes the newest entries and returns them oldest first.
TEST_F(StoreTest, KeepsEntriesAcrossReopening) {
  const Messages entries = {
      {"SYSTEM", "alice joined the chat", Time::Utc(63'900'000'000, 5)},
      {"alice", std::string("\0\xff\n bytes", 9),
       Time::Fixed(63'900'000'001, 999'999'999, -(3 * 3600 + 30 * 60))},
      {"bob", "", Time::Local(63'900'000'002)},
      {std::string(256, 'u'), std::string(65536, 'x'), Time()},
  };
  {
    std::unique_ptr<Store> store = Open(Path("chat.db"));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Last(10).value(), Messages());
    ASSERT_EQ(store->Append({entries[0], entries[1]}), Status());
    ASSERT_EQ(store->Append({entries[2], entries[3]}), Status());
    EXPECT_EQ(store->Last(10).value(), entries);
  }
  std::unique_ptr<Store> again = Open(Path("chat.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Last(100).value(), entries);
  EXPECT_EQ(again->Last(2).value(),
            Messages(entries.begin() + 2, entries.end()));
  EXPECT_EQ(again->Last(0).value(), Messages());
}

// Each case makes one file that is not a usable store; opening it fails with
// its text and leaves the file exactly as it was.
TEST_F(StoreTest, RefusesABadStoreAndLeavesItAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    std::string want;  // the text after "store <path>: "
    bool prefixOnly = false;
  };
  const std::vector<Case> cases = {
      {"a text file",
       [](const std::string& p) { WriteBytes(p, "hello, world\n"); },
       std::string(kStoreNotSQLite)},
      {"SQLite of another program",
       [](const std::string& p) { Sqlite(p, "CREATE TABLE notes(text)"); },
       std::string(kStoreNotOurs)},
      {"our marker, a version of 0",
       [](const std::string& p) {
         Sqlite(p, "CREATE TABLE entries(x); PRAGMA application_id=1128808788");
       },
       std::string(kStoreNotOurs)},
      {"a newer schema",
       [](const std::string& p) {
         Sqlite(p,
                "CREATE TABLE entries(x); PRAGMA application_id=1128808788; "
                "PRAGMA user_version=3");
       },
       std::string(kStoreTooNew) + "3, this service knows 2"},
      {"a store with a page overwritten",
       [this](const std::string& p) {
         {
           std::unique_ptr<Store> s = Open(p);
           ASSERT_TRUE(s);
           ASSERT_EQ(s->Append(Messages(50, Message{"a", "b", Time()})),
                     Status());
         }
         WriteBytes(p, std::string(200, '\xab'), 4096);
       },
       std::string(kStoreCorrupt), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("bad.db");
    std::filesystem::remove(path);
    c.make(path);
    const std::string before = ReadFile(path);
    Result<std::unique_ptr<Store>> s = Store::Open(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.status().text().find('\n'), std::string::npos);
    if (c.prefixOnly) {
      EXPECT_THAT(s.status().text(),
                  StartsWith("store " + path + ": " + c.want));
    } else {
      EXPECT_EQ(s.status().text(), "store " + path + ": " + c.want);
    }
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  }
}

// A file larger than the limit is opened without the check that reads all
// of it, and the log says so and why; one of exactly the limit is checked.
TEST_F(StoreTest, ChecksAtOpenOnlyAFileSmallEnough) {
  const std::string path = Path("chat.db");
  {
    std::unique_ptr<Store> s = Open(path);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Append(Numbered(50)), Status());
  }
  const uint64_t size = std::filesystem::file_size(path);
  struct Case {
    uint64_t checkUpTo;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {size, {}},
      {size - 1,
       {std::string("store ")
            .append(path)
            .append(": ")
            .append(kStoreCheckSkipped)
            .append(std::to_string(size))
            .append(" bytes, more than ")
            .append(std::to_string(size - 1))
            .append(", would hold up the start")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.checkUpTo);
    std::vector<std::string> log;
    Result<std::unique_ptr<Store>> s = Store::Open(
        path, [&log](std::string_view line) { log.emplace_back(line); },
        c.checkUpTo);
    ASSERT_THAT(s, Succeeds());
    EXPECT_EQ(log, c.wantLog);
    EXPECT_EQ((*s)->Last(100).value(), Numbered(50));
  }
}

TEST_F(StoreTest, RefusesAPathItCannotOpen) {
  for (const std::string& path :
       {Path("no-such-dir/chat.db"), dir_.path() /* a directory */}) {
    SCOPED_TRACE(path);
    Result<std::unique_ptr<Store>> s = Store::Open(path);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.status().text(), StartsWith("store " + path + ": " +
                                              std::string(kStoreCannotOpen)));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("no-such-dir")));
}

// The store and its WAL hold every message: they were created readable by
// every local user (0644).
TEST_F(StoreTest, CreatesTheStoreAndItsWalForItsOwnerAlone) {
  std::unique_ptr<Store> store = Open(Path("chat.db"));
  ASSERT_TRUE(store);
  ASSERT_EQ(store->Append(Numbered(1)), Status());
  for (const char* name : {"chat.db", "chat.db-wal"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat(Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(StoreTest, OneServiceAtATime) {
  std::unique_ptr<Store> first = Open(Path("chat.db"));
  ASSERT_TRUE(first);
  Result<std::unique_ptr<Store>> second = Store::Open(Path("chat.db"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().text(),
            "store " + Path("chat.db") + ": " + std::string(kStoreInUse));
  ASSERT_EQ(first->Append({Message{"a", "still mine", Time()}}), Status());
  first.reset();
  std::unique_ptr<Store> later = Open(Path("chat.db"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Last(1).value().at(0).Content, "still mine");
}

// The one-writer lock lives beside the database, so plain readers and
// SQLite's own backup (here the sqlite3 program's) attach to a running store.
TEST_F(StoreTest, ReadersAndBackupsAttachWhileOpen) {
  const std::string path = Path("chat.db");
  std::unique_ptr<Store> store = Open(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->Append(Numbered(13)), Status());
  EXPECT_EQ(SqliteInt(path, "SELECT count(*) FROM entries"), 13);

  const std::string cli = Path("cli.db");
  ASSERT_EQ(std::system(("sqlite3 '" + path + "' \".backup '" + cli +
                         "'\" >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_EQ(SqliteInt(cli, "SELECT count(*) FROM entries"), 13);

  const std::string copy = Path("copy.db");
  ASSERT_EQ(Backup(path, copy), Status());
  ASSERT_EQ(store->Append(Numbered(1)), Status());  // after: not in the copy
  EXPECT_EQ(SqliteInt(copy, "SELECT count(*) FROM entries"), 13);
  EXPECT_EQ(SqliteInt(copy, "PRAGMA application_id"), kStoreMarker);
  EXPECT_FALSE(std::filesystem::exists(copy + "-wal"));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the copy holds the whole chat";
  store.reset();
  // The copy is a store a service opens.
  std::unique_ptr<Store> restored = Open(copy);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Last(100).value(), Numbered(13));
}

TEST_F(StoreTest, BackupRefusesWhatItCannotCopy) {
  const std::string good = Path("chat.db");
  { ASSERT_TRUE(Open(good)); }
  const std::string foreign = Path("foreign.db");
  Sqlite(foreign, "CREATE TABLE notes(text)");
  const std::string taken = Path("taken.db");
  WriteBytes(taken, "mine");
  struct Case {
    std::string name, from, to, want;
  };
  const std::vector<Case> cases = {
      {"the destination exists", good, taken,
       "backup " + taken + ": " + std::string(kBackupExists)},
      {"another program's database", foreign, Path("out1.db"),
       "store " + foreign + ": " + std::string(kStoreNotOurs)},
      {"no store at all", Path("none.db"), Path("out2.db"),
       "store " + Path("none.db") + ": " + std::string(kStoreCannotOpen) +
           "unable to open database file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Backup(c.from, c.to), Status::Error(c.want));
  }
  EXPECT_EQ(ReadFile(taken), "mine");
  EXPECT_FALSE(std::filesystem::exists(Path("out1.db")));
  EXPECT_FALSE(std::filesystem::exists(Path("none.db")));
}

// Ten entries stamped a day apart, days 0 to 9, and "now" on day 10: each
// case keeps its limits and removes at most maxRows per call.
TEST_F(StoreTest, PruneRemovesExactlyTheOldest) {
  constexpr int64_t kDay0 = 739'000;
  constexpr int64_t kNow = (kDay0 + 10) * 24 * 3600;
  struct Case {
    std::string name;
    Retention keep;
    std::size_t maxRows;
    std::vector<std::size_t> removedPerCall;
    int firstKept;  // entries firstKept..9 remain
  };
  const std::vector<Case> cases = {
      {"older than 3 days", {3, 0}, 100, {7, 0}, 7},
      {"the newest 4", {0, 4}, 100, {6, 0}, 6},
      {"both: the stricter wins", {5, 2}, 100, {8, 0}, 8},
      {"in batches of 3", {0, 1}, 3, {3, 3, 3, 0}, 9},
      {"limits that keep everything", {30, 10}, 100, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("prune.db");
    std::filesystem::remove(path);
    std::unique_ptr<Store> store = Open(path);
    ASSERT_TRUE(store);
    ASSERT_EQ(store->Append(Numbered(10, kDay0)), Status());
    for (std::size_t want : c.removedPerCall) {
      Result<std::size_t> removed = store->Prune(c.keep, kNow, c.maxRows);
      ASSERT_THAT(removed, Succeeds());
      EXPECT_EQ(*removed, want);
    }
    const Messages all = Numbered(10, kDay0);
    EXPECT_EQ(store->Last(100).value(),
              Messages(all.begin() + c.firstKept, all.end()));
    // Appending goes on after the newest, as before.
    ASSERT_EQ(store->Append({Message{"u", "later", Time()}}), Status());
    EXPECT_EQ(store->Last(1).value().at(0).Content, "later");
  }
}

// Pages freed by pruning go back to the file system, also for a store made
// before incremental vacuuming (switched over when opened).
TEST_F(StoreTest, PrunedSpaceLeavesTheFile) {
  const std::string path = Path("v1.db");
  std::filesystem::copy_file(CHAT_SERVER_TEST_DATA "/store_v1.db", path);
  std::unique_ptr<Store> store = Open(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(SqliteInt(path, "PRAGMA auto_vacuum"), 2);  // incremental
  Messages big(500, Message{"u", std::string(4000, 'x'), Time()});
  ASSERT_EQ(store->Append(big), Status());
  const int64_t fullPages = SqliteInt(path, "PRAGMA page_count");
  ASSERT_GT(fullPages, 500);
  Result<std::size_t> removed = store->Prune({0, 10}, 0, 1000);
  ASSERT_THAT(removed, Succeeds());
  EXPECT_EQ(*removed, 492u);  // the two old entries and 490 new ones
  EXPECT_LT(SqliteInt(path, "PRAGMA page_count"), fullPages / 10);
  EXPECT_EQ(SqliteInt(path, "PRAGMA freelist_count"), 0);
}

// tests/server/data/store_v1.db was written with the first schema, which
// kept each stamp as its wire bytes: 2025-01-15 09:30:00.5 UTC, and a second
// later at +05:45. Opening it migrates it in place.
TEST_F(StoreTest, OpensAStoreOfThePreviousSchema) {
  const std::string path = Path("v1.db");
  std::filesystem::copy_file(CHAT_SERVER_TEST_DATA "/store_v1.db", path);
  const Messages want = {
      {"SYSTEM", "alice joined the chat", Time::Utc(0x0edf197718, 500'000'000)},
      {"alice", std::string("hi\0\xff", 4),
       Time::Fixed(0x0edf197719, 0, 345 * 60)},
  };
  {
    std::unique_ptr<Store> store = Open(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Last(10).value(), want);
    ASSERT_EQ(store->Append({Message{"bob", "after", Time()}}), Status());
  }
  std::unique_ptr<Store> again = Open(path);
  ASSERT_TRUE(again);
  Messages all = again->Last(10).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(Messages(all.begin(), all.begin() + 2), want);
  EXPECT_EQ(all[2].Content, "after");
}

}  // namespace
}  // namespace chatrpc::server
