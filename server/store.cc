#include "server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/errno_text.h"
#include "codec/codec.h"
#include "net/net.h"
#include "server/stored_zone.h"

namespace chatrpc::server {

namespace {

// Texts are bytes as the peers sent them, not necessarily UTF-8, so they are
// kept as BLOBs. A time stamp is its fields: seconds since year 1, the
// nanoseconds, the zone's stored number (server/stored_zone.h: 0 UTC, 1 the
// service's local zone, 2 a fixed offset) and the fixed offset in seconds
// east of UTC.
constexpr const char* kSchema =
    "CREATE TABLE entries("
    "seq INTEGER PRIMARY KEY,"
    "user_id BLOB NOT NULL,"
    "content BLOB NOT NULL,"
    "seconds INTEGER NOT NULL,"
    "nanos INTEGER NOT NULL,"
    "zone INTEGER NOT NULL,"
    "offset INTEGER NOT NULL)";

// Version 1 kept each time stamp as its 15- or 16-byte wire form in one BLOB
// column, "stamp", in place of the four columns above.
constexpr int kVersionWithStampBytes = 1;

using Statement = Store::Statement;
using Db = Store::Db;

// What SQLite says about the last failure on db.
std::string SqliteText(sqlite3* db) { return sqlite3_errmsg(db); }

// Whether the failure rc on db is one of room: the file reached its page
// limit or the disk is full, which SQLite reports as a full database when
// it sees it in time and as an I/O error with the system's errno when a
// write fails on it. Any other I/O error is a fault of the disk.
bool IsFull(sqlite3* db, int rc) {
  if (rc == SQLITE_FULL) return true;
  if (rc != SQLITE_IOERR) return false;
  const int err = sqlite3_system_errno(db);
  return err == ENOSPC || err == EDQUOT;
}

class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    stmt_.reset(stmt);
  }
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_.get(); }
  // Steps once: SQLITE_ROW, SQLITE_DONE or a failure code.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_.get());
  }
  // The first column of the first row as an integer, or the failure code.
  int Int(int64_t* out) {
    int rc = Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    *out = sqlite3_column_int64(stmt_.get(), 0);
    return SQLITE_OK;
  }

 private:
  Statement stmt_;
  int rc_;
};

std::string_view ColumnBytes(sqlite3_stmt* stmt, int column) {
  const void* p = sqlite3_column_blob(stmt, column);
  const int n = sqlite3_column_bytes(stmt, column);
  return p == nullptr ? std::string_view()
                      : std::string_view(static_cast<const char*>(p),
                                         static_cast<std::size_t>(n));
}

int Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Rewrites a version 1 table into the current one. Runs inside the caller's
// transaction; a stamp that does not read makes the whole migration fail.
Status MigrateFromStampBytes(sqlite3* db) {
  if (Exec(db, "ALTER TABLE entries RENAME TO entries_v1") != SQLITE_OK ||
      Exec(db, kSchema) != SQLITE_OK) {
    return Status::Error(SqliteText(db));
  }
  Prepared read(db,
                "SELECT seq, user_id, content, stamp FROM entries_v1 "
                "ORDER BY seq");
  Prepared write(db, "INSERT INTO entries VALUES(?, ?, ?, ?, ?, ?, ?)");
  if (read.rc() != SQLITE_OK || write.rc() != SQLITE_OK) {
    return Status::Error(SqliteText(db));
  }
  int rc;
  while ((rc = read.Step()) == SQLITE_ROW) {
    sqlite3_stmt* r = read.get();
    const int64_t seq = sqlite3_column_int64(r, 0);
    Result<codec::Time> stamp = codec::readTimestamp(ColumnBytes(r, 3));
    if (!stamp.ok()) {
      return Status::Error("entry " + std::to_string(seq) + ": " +
                           stamp.status().text());
    }
    sqlite3_stmt* w = write.get();
    sqlite3_reset(w);
    sqlite3_bind_int64(w, 1, seq);
    sqlite3_bind_value(w, 2, sqlite3_column_value(r, 1));
    sqlite3_bind_value(w, 3, sqlite3_column_value(r, 2));
    sqlite3_bind_int64(w, 4, stamp->seconds);
    sqlite3_bind_int64(w, 5, stamp->nanos);
    sqlite3_bind_int64(w, 6, StoredZoneNumber(stamp->zone));
    sqlite3_bind_int64(w, 7, stamp->fixedOffset);
    if (write.Step() != SQLITE_DONE) return Status::Error(SqliteText(db));
  }
  if (rc != SQLITE_DONE || Exec(db, "DROP TABLE entries_v1") != SQLITE_OK) {
    return Status::Error(SqliteText(db));
  }
  return {};
}

// The one-writer rule: an exclusive advisory lock on "<path>.lock", held
// until the descriptor closes (or the process ends, however it ends). The
// database file itself stays open to readers and backups.
Result<base::UniqueFd> LockSideFile(const std::string& path,
                                    const std::string& where) {
  const std::string lockPath = path + ".lock";
  base::UniqueFd fd(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return Status::Error(where + std::string(kStoreCannotOpen) + lockPath +
                         ": " + base::ErrnoText(errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Status::Error(where + std::string(kStoreInUse));
    }
    return Status::Error(where + lockPath + ": " + base::ErrnoText(errno));
  }
  return fd;
}

// Freed pages are given back by Prune a few at a time; a file made before
// that (auto_vacuum off) is rewritten once so that it can be.
Status UseIncrementalVacuum(sqlite3* db) {
  int64_t mode = 0;
  if (Prepared(db, "PRAGMA auto_vacuum").Int(&mode) != SQLITE_OK) {
    return Status::Error(SqliteText(db));
  }
  constexpr int64_t kIncremental = 2;
  if (mode == kIncremental) return {};
  if (Exec(db, "PRAGMA auto_vacuum=INCREMENTAL") != SQLITE_OK ||
      Exec(db, "VACUUM") != SQLITE_OK) {
    return Status::Error(SqliteText(db));
  }
  return {};
}

// Reads the header fields that say whose file this is; "" when it is ours.
std::string Whose(sqlite3* db) {
  int64_t marker = 0;
  int rc = Prepared(db, "PRAGMA application_id").Int(&marker);
  if (rc == SQLITE_NOTADB) return std::string(kStoreNotSQLite);
  if (rc != SQLITE_OK) return SqliteText(db);
  return marker == kStoreMarker ? "" : std::string(kStoreNotOurs);
}

}  // namespace

Status Backup(const std::string& path, const std::string& dest) {
  const std::string from = "store " + path + ": ";
  const std::string to = "backup " + dest + ": ";
  sqlite3* rawSource = nullptr;
  // Read-only, and never created: a missing store is an error, not a copy
  // of an empty one.
  const int openRc =
      sqlite3_open_v2(path.c_str(), &rawSource, SQLITE_OPEN_READONLY, nullptr);
  Db source(rawSource);
  if (openRc != SQLITE_OK) {
    return Status::Error(
        from + std::string(kStoreCannotOpen) +
        (rawSource ? SqliteText(rawSource) : sqlite3_errstr(openRc)));
  }
  // A writer holds the database only for a commit's few milliseconds.
  sqlite3_busy_timeout(source.get(), 5000);
  if (std::string whose = Whose(source.get()); !whose.empty()) {
    return Status::Error(from + whose);
  }
  if (::access(dest.c_str(), F_OK) == 0) {
    return Status::Error(to + std::string(kBackupExists));
  }
  const std::string partial = dest + ".partial";
  std::remove(partial.c_str());  // a leftover of an interrupted backup
  // The copy holds the whole chat: readable by its owner alone, as the
  // store is. SQLite keeps the mode of a file that exists.
  if (base::UniqueFd made(::open(
          partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      !made.valid()) {
    return Status::Error(to + base::ErrnoText(errno));
  }
  sqlite3* rawDest = nullptr;
  const int destRc =
      sqlite3_open_v2(partial.c_str(), &rawDest,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db copy(rawDest);
  if (destRc != SQLITE_OK) {
    return Status::Error(
        to + (rawDest ? SqliteText(rawDest) : sqlite3_errstr(destRc)));
  }
  // One step copies every page inside one read transaction, so the copy is
  // the store as of one commit, whatever the writer does meanwhile.
  sqlite3_backup* b =
      sqlite3_backup_init(copy.get(), "main", source.get(), "main");
  Status result;
  if (b == nullptr) {
    result = Status::Error(to + SqliteText(copy.get()));
  } else {
    const int stepRc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (stepRc != SQLITE_DONE) {
      result = Status::Error(from + sqlite3_errstr(stepRc));
    } else if (Exec(copy.get(), "PRAGMA journal_mode=DELETE") != SQLITE_OK) {
      // One self-contained file, whatever mode the store was in.
      result = Status::Error(to + SqliteText(copy.get()));
    }
  }
  copy.reset();
  if (result.ok() && std::rename(partial.c_str(), dest.c_str()) != 0) {
    result = Status::Error(to + base::ErrnoText(errno));
  }
  if (!result.ok()) std::remove(partial.c_str());
  return result;
}

void Store::CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Store::Finalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, LogSink log,
                                           uint64_t checkUpTo) {
  const std::string where = "store " + path + ": ";
  // A new store is created here, readable by its owner alone (SQLite gives
  // the WAL and shared-memory files the store's mode): the messages are for
  // the service. Opening it for writing first also names the cause of a
  // store that cannot be written ("Permission denied", "Read-only file
  // system") where SQLite would say "disk I/O error" or "No such file or
  // directory". An existing file keeps its mode and its bytes.
  if (base::UniqueFd probe(
          ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      !probe.valid()) {
    return Status::Error(where + std::string(kStoreCannotOpen) +
                         base::ErrnoText(errno));
  }
  sqlite3* raw = nullptr;
  const int openRc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Db db(raw);
  if (openRc != SQLITE_OK) {
    std::string cause = raw ? SqliteText(raw) : sqlite3_errstr(openRc);
    if (raw != nullptr && sqlite3_system_errno(raw) != 0) {
      char buf[256];
      cause += std::string(" (") +
               strerror_r(sqlite3_system_errno(raw), buf, sizeof buf) + ")";
    }
    return Status::Error(where + std::string(kStoreCannotOpen) + cause);
  }
  sqlite3_extended_result_codes(db.get(), 0);
  Result<base::UniqueFd> lock = LockSideFile(path, where);
  if (!lock.ok()) return lock.status();
  // Readers and backups hold the database for moments; a commit waits for
  // them rather than failing.
  sqlite3_busy_timeout(db.get(), 2000);
  // The first reads: nothing below writes until the file is known to be ours
  // (or empty) and sound.
  auto refuse = [&](int rc) -> Status {
    switch (rc) {
      case SQLITE_NOTADB:
        return Status::Error(where + std::string(kStoreNotSQLite));
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return Status::Error(where + std::string(kStoreInUse));
      case SQLITE_CORRUPT:
        return Status::Error(where + std::string(kStoreCorrupt) +
                             SqliteText(db.get()));
      default:
        return Status::Error(where + SqliteText(db.get()));
    }
  };
  int64_t marker = 0, version = 0, tables = 0;
  if (int rc = Prepared(db.get(), "PRAGMA application_id").Int(&marker);
      rc != SQLITE_OK) {
    return refuse(rc);
  }
  if (int rc = Prepared(db.get(), "PRAGMA user_version").Int(&version);
      rc != SQLITE_OK) {
    return refuse(rc);
  }
  if (int rc =
          Prepared(db.get(), "SELECT count(*) FROM sqlite_schema").Int(&tables);
      rc != SQLITE_OK) {
    return refuse(rc);
  }
  const bool fresh = marker == 0 && version == 0 && tables == 0;
  if (!fresh) {
    if (marker != kStoreMarker || version < 1) {
      return Status::Error(where + std::string(kStoreNotOurs));
    }
    if (version > kStoreVersion) {
      return Status::Error(where + std::string(kStoreTooNew) +
                           std::to_string(version) + ", this service knows " +
                           std::to_string(kStoreVersion));
    }
    std::error_code sizeError;
    const std::uintmax_t size = std::filesystem::file_size(path, sizeError);
    std::string skipped;
    std::string verdict = "ok";
    if (!sizeError && size > checkUpTo) {
      skipped = std::to_string(size) + " bytes, more than " +
                std::to_string(checkUpTo) + ", would hold up the start";
    } else {
      Prepared check(db.get(), "PRAGMA quick_check");
      const int rc = check.Step();
      if (rc == SQLITE_ROW) {
        verdict = std::string(ColumnBytes(check.get(), 0));
      } else if (IsFull(db.get(), rc)) {
        // The check's scratch space did not fit: the store still serves
        // what needs no room.
        skipped = SqliteText(db.get());
      } else {
        return refuse(rc);
      }
    }
    if (!skipped.empty()) {
      if (log) log(where + std::string(kStoreCheckSkipped) + skipped);
    } else if (verdict != "ok") {
      // The first finding, on the one line the log gives it.
      std::replace(verdict.begin(), verdict.end(), '\n', ' ');
      return Status::Error(where + std::string(kStoreCorrupt) + verdict);
    }
  }
  // From here on the file is written. A write-ahead log makes each commit one
  // append and one sync; FULL syncs it, so an answered send survives a crash
  // of the machine as well as of the process.
  if (int rc = Exec(db.get(), "PRAGMA journal_mode=WAL"); rc != SQLITE_OK) {
    return refuse(rc);
  }
  if (int rc = Exec(db.get(), "PRAGMA synchronous=FULL"); rc != SQLITE_OK) {
    return refuse(rc);
  }
  // Taking the write lock now, even when there is nothing to change, keeps
  // a second service out from the start rather than from the first message.
  if (int rc = Exec(db.get(), "BEGIN IMMEDIATE"); rc != SQLITE_OK) {
    return refuse(rc);
  }
  Status changed;
  if (fresh) {
    if (Exec(db.get(), kSchema) != SQLITE_OK) {
      changed = Status::Error(SqliteText(db.get()));
    }
  } else if (version == kVersionWithStampBytes) {
    changed = MigrateFromStampBytes(db.get());
  }
  if (changed.ok() && version != kStoreVersion) {
    const std::string stamp =
        "PRAGMA application_id=" + std::to_string(kStoreMarker) +
        "; PRAGMA user_version=" + std::to_string(kStoreVersion);
    if (Exec(db.get(), stamp.c_str()) != SQLITE_OK) {
      changed = Status::Error(SqliteText(db.get()));
    }
  }
  if (!changed.ok()) {
    (void)Exec(db.get(), "ROLLBACK");  // the failure is what we report
    return changed.Prefixed(where);
  }
  if (int rc = Exec(db.get(), "COMMIT"); rc != SQLITE_OK) return refuse(rc);
  if (Status s = UseIncrementalVacuum(db.get()); !s.ok()) {
    return s.Prefixed(where);
  }

  std::unique_ptr<Store> store(
      new Store(path, std::move(db), std::move(lock).value()));
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(store->db_.get(),
                         "INSERT INTO entries(user_id, content, seconds, "
                         "nanos, zone, offset) VALUES(?, ?, ?, ?, ?, ?)",
                         -1, &insert, nullptr) != SQLITE_OK) {
    return Status::Error(where + SqliteText(store->db_.get()));
  }
  store->insert_.reset(insert);
  return store;
}

Store::~Store() = default;

Result<std::vector<chat::Message>> Store::Last(std::size_t n) {
  Prepared last(db_.get(),
                "SELECT user_id, content, seconds, nanos, zone, offset FROM "
                "(SELECT * FROM entries ORDER BY seq DESC LIMIT ?) "
                "ORDER BY seq");
  std::vector<chat::Message> out;
  if (last.rc() == SQLITE_OK) {
    sqlite3_bind_int64(last.get(), 1, static_cast<int64_t>(n));
    int rc;
    while ((rc = last.Step()) == SQLITE_ROW) {
      sqlite3_stmt* r = last.get();
      codec::Time t;
      t.seconds = sqlite3_column_int64(r, 2);
      t.nanos = sqlite3_column_int(r, 3);
      // A number no version wrote reads as UTC, as it always has.
      t.zone = ZoneFromStored(sqlite3_column_int64(r, 4))
                   .value_or(codec::Time::Zone::kUTC);
      t.fixedOffset = sqlite3_column_int(r, 5);
      out.push_back(chat::Message{std::string(ColumnBytes(r, 0)),
                                  std::string(ColumnBytes(r, 1)), t});
    }
    if (rc == SQLITE_DONE) return out;
  }
  return Status::Error("store " + path_ + ": " + SqliteText(db_.get()));
}

Status Store::Append(const std::vector<chat::Message>& entries, bool* full) {
  sqlite3* db = db_.get();
  auto failed = [&] {
    if (full != nullptr) *full = IsFull(db, sqlite3_errcode(db));
    Status s = Status::Error("store " + path_ + ": " + SqliteText(db));
    (void)Exec(db, "ROLLBACK");  // none of the batch is kept
    return s;
  };
  if (Exec(db, "BEGIN") != SQLITE_OK) return failed();
  sqlite3_stmt* w = insert_.get();
  for (const chat::Message& m : entries) {
    sqlite3_reset(w);
    sqlite3_bind_blob(w, 1, m.UserID.data(), static_cast<int>(m.UserID.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(w, 2, m.Content.data(),
                      static_cast<int>(m.Content.size()), SQLITE_STATIC);
    sqlite3_bind_int64(w, 3, m.Timestamp.seconds);
    sqlite3_bind_int64(w, 4, m.Timestamp.nanos);
    sqlite3_bind_int64(w, 5, StoredZoneNumber(m.Timestamp.zone));
    sqlite3_bind_int64(w, 6, m.Timestamp.fixedOffset);
    if (sqlite3_step(w) != SQLITE_DONE) {
      sqlite3_reset(w);
      return failed();
    }
  }
  sqlite3_reset(w);
  if (Exec(db, "COMMIT") != SQLITE_OK) return failed();
  return {};
}

Status Store::Health() const {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path_.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  int64_t any = 0;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db.get(), 1000);
    if (Prepared(db.get(),
                 "SELECT count(*) FROM (SELECT 1 FROM entries "
                 "LIMIT 1)")
            .Int(&any) == SQLITE_OK) {
      return {};
    }
  }
  return Status::Error("store " + path_ + ": " +
                       (raw ? SqliteText(raw) : sqlite3_errstr(rc)));
}

Result<std::size_t> Store::Prune(const Retention& keep, int64_t nowSeconds,
                                 std::size_t maxRows) {
  sqlite3* db = db_.get();
  std::size_t removed = 0;
  // Each rule looks only at the oldest maxRows entries, so a call costs the
  // same whether there is much to remove or nothing. Sequence numbers are
  // consecutive (entries are appended and only ever removed from the oldest
  // end), so "the newest N" are those within N of the last.
  auto run = [&](const char* sql, int64_t limit) -> Status {
    Prepared del(db, sql);
    if (del.rc() != SQLITE_OK) return Status::Error(SqliteText(db));
    sqlite3_bind_int64(del.get(), 1, limit);
    sqlite3_bind_int64(del.get(), 2, static_cast<int64_t>(maxRows - removed));
    if (del.Step() != SQLITE_DONE) return Status::Error(SqliteText(db));
    removed += static_cast<std::size_t>(sqlite3_changes(db));
    return {};
  };
  Status s;
  if (keep.days > 0) {
    const int64_t cutoff =
        nowSeconds - static_cast<int64_t>(keep.days) * 24 * 3600;
    s =
        run("DELETE FROM entries WHERE seq IN (SELECT seq FROM entries "
            "ORDER BY seq LIMIT ?2) AND seconds < ?1",
            cutoff);
  }
  if (s.ok() && keep.entries > 0 && removed < maxRows) {
    s =
        run("DELETE FROM entries WHERE seq IN (SELECT seq FROM entries WHERE "
            "seq <= (SELECT max(seq) FROM entries) - ?1 ORDER BY seq LIMIT ?2)",
            static_cast<int64_t>(keep.entries));
  }
  if (s.ok() && removed > 0) {
    // Every free page: about what this batch freed, since each batch is
    // followed by this.
    if (Exec(db, "PRAGMA incremental_vacuum") != SQLITE_OK) {
      s = Status::Error(SqliteText(db));
    }
  }
  if (!s.ok()) return s.Prefixed("store " + path_ + ": ");
  return removed;
}

}  // namespace chatrpc::server
