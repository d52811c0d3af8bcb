/*
 * Keeps the accounts file and decides who may join with it. ReadAccounts and WriteAccounts turn
 * the file into a table and back; SetPassword and RemoveUser are read, change and rewrite cycles
 * over the whole file. In the running service, Authenticate admits a login attempt on the loop's
 * thread, hands the hashing to the pool's single thread, and Checked takes the verdict back on the
 * loop. Because the tables and counters are touched on the loop alone, they need no lock. MayJoin
 * then answers from what Checked recorded for the connection.
 */
#include "server/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <cerrno>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "base/errno_text.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "server/chat_room.h"

namespace chatrpc::server {
namespace {

Status Failed(const std::string& path, std::string_view why) {
  return Status::Error(
      std::string("accounts ").append(path).append(": ").append(why));
}

// The static runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already started, so anything from 0 up counts as success.
bool Initialized() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Wipes a password's bytes before its memory is given back.
void Wipe(std::string& password) {
  // clear() alone would leave the bytes in the buffer, and the compiler may not drop
  // sodium_memzero as it could a plain memset.
  if (!password.empty()) sodium_memzero(password.data(), password.size());
  password.clear();
}

// The part of a peer's "host:port" (or "[v6]:port") that counts its failures.
std::string HostOf(std::string_view peer) {
  // The last colon is the port's, so "[::1]:5000" gives "[::1]". Without the port, all connections
  // from one host share one count.
  const std::size_t colon = peer.rfind(':');
  return std::string(colon == std::string_view::npos ? peer
                                                     : peer.substr(0, colon));
}

}  // namespace

Result<AccountTable> ReadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Failed(path, base::ErrnoText(errno));
  AccountTable table;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    auto bad = [&](std::string_view why) {
      return Failed(
          std::string(path).append(":").append(std::to_string(number)), why);
    };
    if (line.empty()) continue;
    // A hash holds no colon; a user ID may.
    const std::size_t colon = line.rfind(':');
    if (colon == std::string::npos) return bad("want userID:hash");
    // "a:b:HASH" gives the user "a:b" and the hash "HASH".
    std::string user = line.substr(0, colon);
    std::string hash = line.substr(colon + 1);
    if (Status s = CheckUserID(user, ChatLimits().maxUserID); !s.ok()) {
      return bad(s.text());
    }
    // Only the form is checked here. crypto_pwhash_STRBYTES includes the closing null byte, so the
    // longest text that fits is one shorter.
    if (!hash.starts_with(crypto_pwhash_STRPREFIX) ||
        hash.size() >= crypto_pwhash_STRBYTES) {
      return bad("not a password hash");
    }
    if (!table.emplace(std::move(user), std::move(hash)).second) {
      return bad("user ID listed twice");
    }
  }
  // getline stops the same way at the end of the file and on a read error. Without this test a
  // table cut short would pass for the whole one.
  if (in.bad()) return Failed(path, base::ErrnoText(errno));
  return table;
}

Status WriteAccounts(const std::string& path, const AccountTable& table) {
  std::string text;
  // The entries are written unchecked, in the map's order. CheckUserID refuses control characters,
  // so no user ID that passed it can hold a newline and split its line in two.
  for (const auto& [user, hash] : table) {
    text.append(user).append(":").append(hash).append("\n");
  }
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The same directory means the same file system, which rename needs to replace the file in one
  // step. mkstemp writes the name it chose into tmp.
  std::string tmp = std::string(path).append(".XXXXXX");
  // mkstemp makes the file with mode 0600.
  base::UniqueFd fd(::mkstemp(tmp.data()));
  if (!fd.valid()) return Failed(path, base::ErrnoText(errno));
  Status s = base::WriteAll(fd.get(), text);
  // The data must reach the disk before the rename, or a crash could leave path naming an
  // incomplete file. From here each step runs only if those before it succeeded, so s keeps the
  // first failure.
  if (s.ok() && ::fsync(fd.get()) != 0) {
    s = Status::Error(base::ErrnoText(errno));
  }
  // Release gives up ownership, so that the UniqueFd does not close the same descriptor a second
  // time. The result matters because close can report a write that failed late.
  if (s.ok() && ::close(fd.Release()) != 0) {
    s = Status::Error(base::ErrnoText(errno));
  }
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    s = Status::Error(base::ErrnoText(errno));
  }
  if (!s.ok()) {
    ::unlink(tmp.c_str());
    return Failed(path, s.text());
  }
  // The rename is durable once the directory is synced.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) (void)::fsync(d.get());  // the file itself is in place
  return {};
}

Result<std::string> HashPassword(std::string_view password) {
  if (!Initialized()) return Status::Error("libsodium cannot start");
  char hash[crypto_pwhash_STRBYTES];
  // The text it makes carries its own salt and limits, so a check needs nothing else, and hashing
  // one password twice gives two different texts.
  if (crypto_pwhash_str(hash, password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return Status::Error("out of memory hashing the password");
  }
  return std::string(hash);
}

Status SetPassword(const std::string& path, std::string_view user,
                   std::string_view password) {
  if (Status s = CheckUserID(user, ChatLimits().maxUserID); !s.ok()) return s;
  AccountTable table;
  // A missing file starts an empty table. One that is there but does not parse ends the call
  // instead, so its other users are not overwritten.
  if (::access(path.c_str(), F_OK) == 0) {
    Result<AccountTable> read = ReadAccounts(path);
    if (!read.ok()) return read.status();
    table = std::move(read).value();
  }
  Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) return hash.status();
  table[std::string(user)] = std::move(hash).value();
  return WriteAccounts(path, table);
}

Status RemoveUser(const std::string& path, std::string_view user) {
  Result<AccountTable> table = ReadAccounts(path);
  if (!table.ok()) return table.status();
  auto it = table->find(user);
  if (it == table->end()) {
    return Failed(path, std::string("no user ").append(Printable(user)));
  }
  table->erase(it);
  return WriteAccounts(path, *table);
}

Result<std::unique_ptr<Accounts>> Accounts::Open(const std::string& path,
                                                 rpc::Server& server,
                                                 LogSink log) {
  Result<AccountTable> table = ReadAccounts(path);
  if (!table.ok()) return table.status();
  // A random password nobody knows: checking against it costs what checking
  // a real hash does.
  std::string random(32, '\0');
  randombytes_buf(random.data(), random.size());
  Result<std::string> unknown = HashPassword(random);
  Wipe(random);
  if (!unknown.ok()) return unknown.status();
  return std::unique_ptr<Accounts>(new Accounts(path, std::move(table).value(),
                                                std::move(unknown).value(),
                                                server, std::move(log)));
}

Accounts::Accounts(std::string path, AccountTable table,
                   std::string unknownHash, rpc::Server& server, LogSink log)
    : path_(std::move(path)),
      table_(std::move(table)),
      unknownHash_(std::move(unknownHash)),
      server_(server),
      log_(std::move(log)),
      checker_(std::make_unique<asio::thread_pool>(1)) {}

Accounts::~Accounts() {
  // A check still running finishes; what it posts to the loop after Run
  // has returned never runs.
  checker_->stop();
  checker_->join();
}

void Accounts::AddMethods(rpc::Methods& methods) {
  // The handler's optional carries the protocol: a Status answers the call at once, while nullopt
  // means that Checked will answer it through server_.Complete.
  methods.AddLater(
      chat::kAuthenticateProcedure,
      [this](const rpc::CallInfo& call, const chat::Credentials& credentials,
             bool&) -> std::optional<Status> {
        return Authenticate(call.connection, credentials);
      });
}

std::optional<Status> Accounts::Authenticate(
    uint64_t connection, const chat::Credentials& credentials) {
  // The argument is the session's own copy, made for this call and dropped
  // after it: wiped here, so that only the checking thread's copy is left.
  std::string password = credentials.Password;
  std::string& given = const_cast<std::string&>(credentials.Password);
  Wipe(given);
  const auto now = std::chrono::steady_clock::now();
  // This goes before attempts_[address] below: a fresh entry has no failures, checks or lockout,
  // so a sweep after it would erase the entry that a refers to.
  Prune(now);
  const std::string address = addressOf_[connection];
  Attempts& a = attempts_[address];
  // Prune sweeps at most once a second, so this address's old failures are dropped here for an
  // exact count.
  while (!a.failures.empty() && now - a.failures.front() >= kFailureWindow) {
    a.failures.pop_front();
  }
  // Checks under way count as if they had failed: 3 failures and 2 running checks make 5, and the
  // next is refused. The queue's bound is shared by all addresses. A refusal here adds no failure.
  if (now < a.lockedUntil ||
      static_cast<int>(a.failures.size()) + a.checking >= kMaxFailures ||
      queued_ >= kMaxQueuedChecks) {
    Wipe(password);
    return Status::Error(std::string(kTooManyAttempts));
  }
  auto known = table_.find(credentials.UserID);
  std::string hash = known == table_.end() ? unknownHash_ : known->second;
  ++a.checking;
  ++queued_;
  // The task owns copies of all it reads, since Reload may replace table_ and Closed may erase the
  // address while it runs. Of the Accounts it uses only server_, to post the verdict back.
  asio::post(*checker_, [this, connection, address, user = credentials.UserID,
                         password = std::move(password), hash = std::move(hash),
                         isKnown = known != table_.end()]() mutable {
    const bool matches = crypto_pwhash_str_verify(hash.c_str(), password.data(),
                                                  password.size()) == 0;
    Wipe(password);
    server_.Post([this, connection, address, user, ok = matches && isKnown] {
      Checked(connection, address, user, ok);
    });
  });
  return std::nullopt;
}

void Accounts::Checked(uint64_t connection, const std::string& address,
                       const std::string& user, bool ok) {
  --queued_;
  const auto now = std::chrono::steady_clock::now();
  // This finds the entry Authenticate counted in, since Prune keeps an address while its checking
  // is not 0.
  Attempts& a = attempts_[address];
  --a.checking;
  // A user removed while its check ran is not let in.
  if (ok && table_.find(user) == table_.end()) ok = false;
  if (ok) {
    // The connection may have closed during the check. Closed has then already erased its entry,
    // and a new one would stay for good.
    if (server_.IsOpen(connection)) authenticated_[connection].insert(user);
    server_.Complete(connection, {}, true);
    return;
  }
  a.failures.push_back(now);
  // A fifth failure at T locks the address until T+60 s. At that moment the failure itself is 60 s
  // old and leaves the window, so the address starts again from zero.
  if (static_cast<int>(a.failures.size()) >= kMaxFailures &&
      a.lockedUntil <= now) {
    a.lockedUntil = now + kLockout;
    if (log_) {
      log_(std::string("address ")
               .append(address)
               .append(": ")
               .append(std::to_string(a.failures.size()))
               .append(" failed logins, refused for ")
               .append(std::to_string(kLockout.count()))
               .append(" s"));
    }
  }
  server_.Complete(connection, Status::Error(std::string(kWrongPassword)),
                   false);
}

void Accounts::Prune(std::chrono::steady_clock::time_point now) {
  // A sweep is a walk over every address; once a second is enough to keep
  // the table to the addresses that failed within the window.
  if (now - lastSweep_ < std::chrono::seconds(1)) return;
  lastSweep_ = now;
  for (auto it = attempts_.begin(); it != attempts_.end();) {
    Attempts& a = it->second;
    while (!a.failures.empty() && now - a.failures.front() >= kFailureWindow) {
      a.failures.pop_front();
    }
    if (a.failures.empty() && a.checking == 0 && a.lockedUntil <= now) {
      it = attempts_.erase(it);
    } else {
      ++it;
    }
  }
}

Status Accounts::MayJoin(uint64_t connection, std::string_view user) const {
  auto it = authenticated_.find(connection);
  if (it == authenticated_.end() || !it->second.contains(user)) {
    return Status::Error(std::string(kAuthenticationRequired));
  }
  return {};
}

void Accounts::Opened(uint64_t connection, std::string_view peer) {
  addressOf_[connection] = HostOf(peer);
}

// attempts_ is left alone, so reconnecting does not clear an address's failures.
void Accounts::Closed(uint64_t connection) {
  addressOf_.erase(connection);
  authenticated_.erase(connection);
}

void Accounts::Reload() {
  Result<AccountTable> table = ReadAccounts(path_);
  if (!table.ok()) {
    if (log_) {
      log_(std::string("accounts reload failed, keeping the accounts in use: ")
               .append(table.status().text()));
    }
    return;
  }
  table_ = std::move(table).value();
  if (log_) {
    log_(std::string("accounts reloaded: ")
             .append(std::to_string(table_.size()))
             .append(" users"));
  }
  // Collected first and closed afterwards, because Closed erases from authenticated_ and could
  // invalidate this loop's iterator. One removed user is enough to close the connection, along
  // with any others on it.
  std::vector<uint64_t> removed;
  for (auto& [connection, users] : authenticated_) {
    for (const std::string& user : users) {
      if (!table_.contains(user)) {
        removed.push_back(connection);
        break;
      }
    }
  }
  for (uint64_t connection : removed) {
    server_.Close(connection, "closed: its user's account was removed");
  }
}

}  // namespace chatrpc::server
