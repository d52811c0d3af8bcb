#pragma once
// Store: the chat's log kept in an SQLite file, so that a restart of the
// service keeps its history. Every entry the room records (messages and
// notices) is appended in order with its time stamp; the last N are the
// history at the next start.
//
// The file carries a marker (the database's application id) and a schema
// version (its user version). Open refuses, without writing a byte, a file
// that is not SQLite, not this service's, of a newer schema, or corrupt;
// while one service has a store open, no other can open it. A store of an
// older schema is migrated in one transaction.
//
// Owns the database connection. Threads: one at a time (the event loop's).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "chat/protocol.h"

struct sqlite3;
struct sqlite3_stmt;

namespace chatrpc::server {

using base::Result;
using base::Status;

// "CHAT" in the header's application id field marks the file as ours.
inline constexpr int32_t kStoreMarker = 0x43484154;
inline constexpr int kStoreVersion = 2;

// Causes, after "store <path>: ".
inline constexpr std::string_view kStoreCannotOpen = "cannot open or create: ";
inline constexpr std::string_view kStoreNotSQLite = "not an SQLite database";
inline constexpr std::string_view kStoreNotOurs =
    "an SQLite database that is not a chat-server store";
inline constexpr std::string_view kStoreTooNew = "schema version is newer: ";
inline constexpr std::string_view kStoreCorrupt = "corrupt: ";
inline constexpr std::string_view kStoreInUse =
    "in use by another running chat-server";

class Store {
 public:
  // Opens the store at path, creating it when there is no file. Fails with
  // "store <path>: " and one of the causes above (kStoreCannotOpen,
  // kStoreTooNew and kStoreCorrupt followed by details), or SQLite's own
  // text for anything else.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The last n entries, oldest first.
  Result<std::vector<chat::Message>> Last(std::size_t n);
  // Appends entries in one transaction: all of them are durable once this
  // returns success, none after a failure ("store <path>: " and SQLite's
  // text).
  Status Append(const std::vector<chat::Message>& entries);

  const std::string& path() const { return path_; }

  struct CloseDb {
    void operator()(sqlite3* db) const;
  };
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using Db = std::unique_ptr<sqlite3, CloseDb>;
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

 private:
  Store(std::string path, Db db) : path_(std::move(path)), db_(std::move(db)) {}

  const std::string path_;
  Db db_;
  Statement insert_;  // prepared once, reused by every Append
};

}  // namespace chatrpc::server
