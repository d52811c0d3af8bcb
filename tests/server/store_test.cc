#include "server/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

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
