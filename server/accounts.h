#pragma once
// Accounts: who may join, proved by a password. The accounts file holds one
// "userID:hash" line per user, the hash in libsodium's crypto_pwhash_str form
// (Argon2id at its interactive limits); `chat-server passwd` writes it. With
// accounts, a connection joins only as a user ID it has authenticated as
// (ChatServer.Authenticate with that user's password).
//
// Hashing costs tens of milliseconds and 64 MiB on purpose, so it never runs
// on the event loop: each check runs on a thread of its own and is answered
// later (Methods::AddLater). A wrong password and an unknown user ID cost the
// same work (an unknown one is checked against a hash of a random password)
// and get the same text. Failures are counted per address: after
// kMaxFailures within kFailureWindow, that address is refused for
// kLockout. Checks not yet answered count too, so parallel connections
// cannot try more. The password is wiped (sodium_memzero) once checked and
// never logged, nor is a hash.
//
// Owned by the ChatServer; owns the checking thread and joins it on
// destruction. The rpc::Server must outlive it. Threads: the loop's, but for
// the checks.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"
#include "chat/protocol.h"
#include "rpc/server.h"
#include "server/log.h"

namespace asio {
class thread_pool;
}  // namespace asio

namespace chatrpc::server {

using base::Result;
using base::Status;

// Replies, each a whole text.
using chat::kAuthenticationRequired;
inline constexpr std::string_view kWrongPassword = "wrong user ID or password";
inline constexpr std::string_view kTooManyAttempts =
    "too many attempts; try again later";
inline constexpr std::string_view kAccountsNotEnabled =
    "accounts are not enabled";

inline constexpr int kMaxFailures = 5;
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr std::chrono::seconds kLockout{60};
// Checks waiting for the checking thread; beyond, a check is refused with
// kTooManyAttempts (a few seconds of hashing already waits).
inline constexpr std::size_t kMaxQueuedChecks = 64;

// User ID to its password hash.
using AccountTable = std::map<std::string, std::string, std::less<>>;

// Reads an accounts file. Fails with "accounts <path>: <system's reason>",
// or "accounts <path>:<line>: " and what is wrong with that line ("want
// userID:hash", the user ID's refusal (server/chat_room.h), "not a password
// hash", "user ID listed twice"). Blank lines are skipped.
Result<AccountTable> ReadAccounts(const std::string& path);

// Writes table to path atomically: a temporary file in the same directory,
// mode 0600, synced, then renamed over path. Fails with "accounts <path>: "
// and the system's reason.
Status WriteAccounts(const std::string& path, const AccountTable& table);

// The crypto_pwhash_str hash of password at the interactive limits.
Result<std::string> HashPassword(std::string_view password);

// `chat-server passwd`: adds or replaces user's line in the file at path (a
// missing file is created), or with remove takes it out ("accounts <path>:
// no user <user>" when it has none). A user ID the service would refuse is
// refused with the same text; the file is never written half.
Status SetPassword(const std::string& path, std::string_view user,
                   std::string_view password);
Status RemoveUser(const std::string& path, std::string_view user);

class Accounts {
 public:
  // Reads the file at path (ReadAccounts' failures). log gets the lockout and
  // reload lines. REQUIRES: server outlives the Accounts.
  static Result<std::unique_ptr<Accounts>> Open(const std::string& path,
                                                rpc::Server& server,
                                                LogSink log);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // Replaces ChatServer.Authenticate in methods with the check of this table.
  void AddMethods(rpc::Methods& methods);
  // Whether connection may join as user: success, or kAuthenticationRequired.
  Status MayJoin(uint64_t connection, std::string_view user) const;
  // The transport's news of a connection: its peer's address counts its
  // failures; once closed it has authenticated as nobody.
  void Opened(uint64_t connection, std::string_view peer);
  void Closed(uint64_t connection);
  // Reads the file again. On success ("accounts reloaded: N users") closes
  // every connection authenticated as a user no longer listed, which leaves
  // with the "disconnected" notice; on failure keeps the accounts in use and
  // logs "accounts reload failed, keeping the accounts in use: <reason>".
  void Reload();

 private:
  struct Attempts {
    std::deque<std::chrono::steady_clock::time_point> failures;
    int checking = 0;  // checks not yet answered
    std::chrono::steady_clock::time_point lockedUntil{};
  };

  Accounts(std::string path, AccountTable table, std::string unknownHash,
           rpc::Server& server, LogSink log);
  std::optional<Status> Authenticate(uint64_t connection,
                                     const chat::Credentials& credentials);
  void Checked(uint64_t connection, const std::string& address,
               const std::string& user, bool ok);
  // Forgets what no longer matters: failures out of the window, addresses
  // with nothing left.
  void Prune(std::chrono::steady_clock::time_point now);

  const std::string path_;
  AccountTable table_;
  // What an unknown user ID is checked against, for the same work.
  const std::string unknownHash_;
  rpc::Server& server_;
  const LogSink log_;
  std::unordered_map<uint64_t, std::string> addressOf_;
  std::unordered_map<uint64_t, std::set<std::string, std::less<>>>
      authenticated_;
  std::unordered_map<std::string, Attempts> attempts_;
  std::size_t queued_ = 0;
  std::chrono::steady_clock::time_point lastSweep_{};
  // Last: it goes (and its thread is joined) before what its checks use.
  std::unique_ptr<asio::thread_pool> checker_;
};

}  // namespace chatrpc::server
