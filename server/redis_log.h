#pragma once
// RedisLog: the chat's log and its user-ID bindings kept in one Redis, so
// that several chat-server instances serve one chat. Its keys are named by
// Keys (server/redis_keys.h), its log entries have the form in
// server/redis_entry.h, and it talks to Redis through RedisConnection
// (server/redis_connection.h). The leases (register, renew, reap) are in
// redis_leases.cc, the queue and both threads in redis_log.cc.
//
// Why two threads with blocking connections: hiredis's blocking calls are
// short and simple to reason about, and a stream tail wants a connection of
// its own that waits in XREAD BLOCK. The event loop never waits on Redis: it
// queues commands and gets every result back through the post function,
// which runs it on the loop's thread.
//
//   command thread  runs queued commands in order, renews the leases (when
//                   due, ahead of queued commands), looks for dead
//                   instances, reconnects with backoff; on every
//                   (re)connection it first checks whether this instance
//                   was declared dead meanwhile and takes its bindings again
//   tail thread     reads P:log from the last entry it saw and hands batches
//                   to the loop; after a reconnect it resumes from there.
//                   Entries the stream trimmed before the tail read them are
//                   counted (from the stream's entries-added and length) and
//                   reported as a gap, never skipped without a word
//
// Lock order: mu_ only; nobody talks to Redis while holding it.
//
// Owned by the ChatServer; the destructor stops both threads, first giving
// queued notices a short while to reach Redis, and removes the instance's
// own keys.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "chat/protocol.h"
#include "server/redis_connection.h"
#include "server/redis_entry.h"
#include "server/redis_keys.h"

namespace chatrpc::server {

using base::Result;
using base::Status;

// Sends and joins while Redis cannot be reached, as a whole reply.
inline constexpr std::string_view kStoreUnavailable = "chat store unavailable";

struct RedisOptions {
  std::string address;  // host:port
  // AUTH on every connection when password is not empty; user may be empty
  // (Redis' default user).
  std::string user, password;
  std::string prefix = "chat";
  // How long a binding outlives an instance that stops renewing it.
  std::chrono::milliseconds lease{30000};
  // Entries returned on Join; P:log keeps at least this many.
  std::size_t history = 100;
  // Entries P:log keeps at least (approximately trimmed above); no smaller
  // than history.
  std::size_t keep = 1000;
  // Notices (entries nobody waits for) kept while Redis is away; beyond it
  // the oldest go, counted and logged. Unbinds are never dropped: there is
  // at most one per user held.
  std::size_t maxQueuedNotices = 10000;
  // Stamps the notices this instance records for a dead one.
  std::function<codec::Time()> clock;
};

class RedisLog {
 public:
  // Runs a function on the event loop's thread (rpc::Server::Post).
  using Post = std::function<void(std::function<void()>)>;
  struct Sinks {
    // Entries the tail read, in log order.
    std::function<void(std::vector<SharedEntry>)> entries;
    // Lines for the service's log.
    std::function<void(std::string)> log;
    // This instance was cut off for longer than the lease: its bindings are
    // gone and another instance has said its users left.
    std::function<void()> leasesLost;
    // These users' IDs are held by another instance now (taken while this
    // one was away and Redis had lost the bindings): they go here, quietly.
    std::function<void(std::vector<std::string>)> usersLost;
    // This many entries of the log were trimmed before the tail read them;
    // it comes before the entries that follow the gap.
    std::function<void(uint64_t)> gap;
  };
  // Where a queued command's result goes (on the loop's thread).
  using Done = std::function<void(Status)>;

  // Connects (blocking: call before the loop runs), checks that the keys
  // under the prefix are of the kinds above and registers the instance.
  // Fails with "redis <address>: " and the cause: it cannot be reached,
  // Redis's own error text, or "key <key> is a <type>, not a <type>".
  static Result<std::unique_ptr<RedisLog>> Open(RedisOptions options, Post post,
                                                Sinks sinks);
  ~RedisLog();
  RedisLog(const RedisLog&) = delete;
  RedisLog& operator=(const RedisLog&) = delete;

  // The last options.history entries of the log, oldest first, read by Open;
  // the tail starts after them. Loop thread, once, before Start.
  std::vector<chat::Message> TakeHistory();
  // Starts both threads.
  void Start();

  // The rest: any thread. Results come back through post.
  //
  // Adds entries to the log, in order. With done: done(success) once Redis
  // has accepted all of them, else done(kStoreUnavailable) and none was
  // added on purpose. Without: they wait for Redis while it is away.
  //
  // While Redis is away, a command with done makes the command thread dial
  // at once rather than at its next retry, so the first command after Redis
  // is back succeeds; when that dial fails, done(kStoreUnavailable).
  void Append(std::vector<SharedEntry> entries, Done done);
  // Takes the lease on user: done(success), or done(kUserIDTaken) when
  // another connection holds it, or done(kStoreUnavailable).
  void Bind(std::string user, Done done);
  // Gives the lease on user back.
  void Unbind(std::string user);

  const std::string& instance() const { return instance_; }
  // Whether the command connection was up when last dialled or used: for
  // health checks only, since a send finds out for itself.
  bool Up() const { return up_.load(std::memory_order_acquire); }
  // Notices dropped at the queue's cap while Redis was away, ever.
  uint64_t droppedNotices() const {
    return droppedNotices_.load(std::memory_order_relaxed);
  }
  // Connections made again after one was lost or closed, both threads, ever.
  uint64_t reconnects() const {
    return reconnects_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> up_{true};
  struct Op;
  RedisLog(RedisOptions options, Post post, Sinks sinks);

  void CommandThread();
  void TailThread();
  // Each returns false when the connection failed (it is then closed).
  bool RunOp(RedisConnection& c, Op& op);
  // Marks this instance alive and takes its bindings again, or finds it was
  // declared dead meanwhile and drops its users (leasesLost); users whose
  // IDs another instance holds now go (usersLost). On connecting and at
  // every renewal.
  bool Rejoin(RedisConnection& c);
  bool Reap(RedisConnection& c);
  // Takes user's binding unless another holds it (replies 1, else 0), and
  // notes it among this instance's members.
  std::vector<std::string> BindCommand(const std::string& user) const;
  // Gives user's binding back if it is still this instance's.
  std::vector<std::string> UnbindCommand(const std::string& user) const;
  // Drops the oldest notices beyond the cap.
  void TrimQueue() CHATRPC_REQUIRES(mu_);
  // One atomic read of the tail: entries after lastId_ and the stream's
  // counters; sets *caughtUp when it read all there was. False when the
  // connection failed.
  bool ReadTail(RedisConnection& c, bool* caughtUp);
  void Report(Done done, Status s);
  void Log(std::string line);

  const RedisOptions options_;
  const Keys keys_;
  const Post post_;
  const Sinks sinks_;
  const std::string instance_;  // random, per process
  std::vector<chat::Message> history_;
  std::string lastId_;  // read by Open, then the tail thread's own
  // Entries ever added to P:log up to and including lastId_ (the stream's
  // entries-added when lastId_ was its last entry); the tail thread's own.
  uint64_t lastOrdinal_ = 0;
  std::atomic<uint64_t> droppedNotices_{0};
  std::atomic<uint64_t> reconnects_{0};

  base::Mutex mu_;
  base::CondVar wake_;
  std::deque<Op> queue_ CHATRPC_GUARDED_BY(mu_);
  // Notices dropped since Redis went away, for the line when it is back.
  uint64_t droppedWhileAway_ CHATRPC_GUARDED_BY(mu_) = 0;
  bool stopping_ CHATRPC_GUARDED_BY(mu_) = false;

  // The command thread's own.
  std::set<std::string> bound_;
  std::unique_ptr<RedisConnection> commands_;

  std::thread commandThread_;
  std::thread tailThread_;
};

}  // namespace chatrpc::server
