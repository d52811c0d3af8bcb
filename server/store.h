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
// One writer: an advisory lock on a side file, "<path>.lock", held for the
// store's life, keeps a second service out. The database itself uses
// SQLite's ordinary locking, so readers and online backups (Backup below,
// or `sqlite3 PATH ".backup DEST"`) can attach while the service runs.
// Space freed by Prune goes back to the file system a little at a time
// (auto_vacuum=INCREMENTAL; an older file is switched once, at Open).
//
// Owns the database connection and the lock. Threads: one at a time (the
// event loop's, or the store's thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"
#include "chat/protocol.h"
#include "server/log.h"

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
// Open checks a file up to this size for damage; the check (PRAGMA
// quick_check) reads all of it, so a larger one is used unchecked, and a
// start (a restart under a supervisor, say) does not wait minutes before
// the service listens.
inline constexpr uint64_t kStoreCheckUpTo = uint64_t{256} << 20;
// The log line of an unchecked file, after "store <path>: ": the size and
// why, or SQLite's text when the disk is too full for the check.
inline constexpr std::string_view kStoreCheckSkipped =
    "integrity check skipped: ";
// Causes of a failed Backup, after "backup <dest>: ".
inline constexpr std::string_view kBackupExists = "already exists";

// How much of the log to keep; zero in a field: no limit of that kind.
struct Retention {
  // Entries stamped more than this many days before now are removed.
  std::size_t days = 0;
  // Only the newest this many entries are kept.
  std::size_t entries = 0;
  bool keepsAll() const { return days == 0 && entries == 0; }
};

// Copies the store at path, consistent as of one instant, into a new file
// dest while a service may be writing it (SQLite's online backup: a reader,
// never blocking the writer). The copy is made beside dest and renamed into
// place, so dest is either absent or whole. Fails with "store <path>: " and
// a cause above (kStoreNotSQLite, kStoreNotOurs, or SQLite's text), or
// "backup <dest>: " and kBackupExists or the system's or SQLite's text.
Status Backup(const std::string& path, const std::string& dest);

class Store {
 public:
  // Opens the store at path, creating it when there is no file. Fails with
  // "store <path>: " and one of the causes above (kStoreCannotOpen,
  // kStoreTooNew and kStoreCorrupt followed by details), or SQLite's own
  // text for anything else. An existing file of at most checkUpTo bytes is
  // checked for damage first; a larger one, or one the full disk keeps
  // from being checked, is used unchecked, with one line to log
  // (kStoreCheckSkipped).
  static Result<std::unique_ptr<Store>> Open(
      const std::string& path, LogSink log = {},
      uint64_t checkUpTo = kStoreCheckUpTo);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The last n entries, oldest first.
  Result<std::vector<chat::Message>> Last(std::size_t n);
  // Appends entries in one transaction: all of them are durable once this
  // returns success, none after a failure ("store <path>: " and SQLite's
  // text). full, if given, tells whether the failure is one of room (the
  // disk or the user's quota is full, or the file reached its page limit):
  // the same entries may be appended again once there is room.
  Status Append(const std::vector<chat::Message>& entries,
                bool* full = nullptr);
  // Removes at most maxRows of the oldest entries that keep breaks (days
  // counted back from nowSeconds, seconds since year 1 as in codec::Time),
  // then returns the pages they held to the file system. Returns how
  // many entries went; fewer than maxRows means none is left to remove.
  // Entries go oldest first (by the order they were appended), so one
  // stamped earlier than an entry before it waits for that one.
  Result<std::size_t> Prune(const Retention& keep, int64_t nowSeconds,
                            std::size_t maxRows);

  const std::string& path() const { return path_; }
  // Whether the file still reads, through a read-only connection of its own
  // (so any thread, while another uses the store): success, or "store
  // <path>: " and SQLite's text.
  Status Health() const;

  struct CloseDb {
    void operator()(sqlite3* db) const;
  };
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using Db = std::unique_ptr<sqlite3, CloseDb>;
  using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

 private:
  Store(std::string path, Db db, base::UniqueFd lock)
      : path_(std::move(path)), db_(std::move(db)), lock_(std::move(lock)) {}

  const std::string path_;
  Db db_;
  base::UniqueFd lock_;  // the one-writer lock on "<path>.lock"
  Statement insert_;     // prepared once, reused by every Append
};

}  // namespace chatrpc::server
