#include "server/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/codec.h"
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

// What SQLite says about the last failure on db.
std::string SqliteText(sqlite3* db) { return sqlite3_errmsg(db); }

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

}  // namespace

void Store::CloseDb::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Store::Finalize::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  const std::string where = "store " + path + ": ";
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
  // Once this connection has written, it keeps the file locked until it
  // closes: a second service cannot read or write it meanwhile.
  if (Exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE") != SQLITE_OK) {
    return Status::Error(where + SqliteText(db.get()));
  }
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
    Prepared check(db.get(), "PRAGMA quick_check");
    int rc = check.Step();
    if (rc != SQLITE_ROW) return refuse(rc);
    std::string verdict(ColumnBytes(check.get(), 0));
    if (verdict != "ok") {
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

  std::unique_ptr<Store> store(new Store(path, std::move(db)));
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

Status Store::Append(const std::vector<chat::Message>& entries) {
  sqlite3* db = db_.get();
  auto failed = [&] {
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

}  // namespace chatrpc::server
