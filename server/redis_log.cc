/*
 * Queues appends, binds and unbinds under mu_ and runs them against Redis on one thread, while a
 * second thread follows the stream and posts what it reads. Open does the first round on the
 * caller's thread: it checks the keys, loads the history, notes the read position and registers
 * the instance; only then may Start hand that state to the threads. Results, log lines and entries
 * leave through post_. An operation whose connection fails is either answered with an error or put
 * back at the head of the queue, depending on whether somebody waits for it. The destructor sets
 * stopping_, wakes both threads and joins them.
 */
#include "server/redis_log.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

#include "server/chat_room.h"

namespace chatrpc::server {

namespace {

// Entries one XREAD takes; more wait for the next.
constexpr int kTailBatch = 1000;
// How long one XREAD waits for new entries: also how soon the tail sees a
// stop.
constexpr int kTailBlockMs = 500;
// A reply slower than this counts as a lost connection.
constexpr auto kIoTimeout = std::chrono::seconds(2);
// The pause doubles from here up to kMaxBackoff: 100, 200, 400, 800, 1600, then 2000 ms each time,
// since 3200 is capped.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);
// How long a stopping instance waits for Redis to take its last notices.
constexpr auto kStopGrace = std::chrono::seconds(1);

// Joins two 32-bit draws into 64 bits; the first is widened before the shift, which would be
// undefined on a 32-bit value. The text is 16 hex digits, zero-padded, so buf needs 17 bytes with
// the terminator.
std::string RandomId() {
  std::random_device rd;
  const uint64_t v = (uint64_t{rd()} << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

Result<std::unique_ptr<RedisConnection>> Dial(const RedisOptions& o) {
  return RedisConnection::Dial(o.address, kIoTimeout, o.user, o.password);
}

// hiredis writes with write(2): a connection Redis closed would raise
// SIGPIPE, which ends the process unless the program ignores it. Blocked on
// the thread that writes, the write fails with EPIPE instead.
void BlockSigpipe() {
  // The signal mask belongs to the calling thread alone, so each thread's function calls this
  // before its first write.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A field of a reply in RESP2's flat map form (XINFO STREAM), or null.
const redisReply* Field(const redisReply* map, std::string_view name) {
  // An error reply, such as XINFO's for a missing stream, is no array and gives null, which Count
  // turns into 0.
  if (map->type != REDIS_REPLY_ARRAY) return nullptr;
  // Names sit at even indexes with their value right after; the bound i + 1 keeps a trailing name
  // without a value from being read past the end.
  for (std::size_t i = 0; i + 1 < map->elements; i += 2) {
    if (IsText(map->element[i]) && Str(map->element[i]) == name) {
      return map->element[i + 1];
    }
  }
  return nullptr;
}

// Null, another reply type and negative numbers all give 0, so a negative integer never wraps to a
// huge unsigned count.
uint64_t Count(const redisReply* r) {
  return r && r->type == REDIS_REPLY_INTEGER && r->integer > 0
             ? static_cast<uint64_t>(r->integer)
             : 0;
}

}  // namespace

// An append uses entries, a bind or unbind uses user; the other field stays empty.
struct RedisLog::Op {
  enum class Kind { kAppend, kBind, kUnbind };
  Kind kind = Kind::kAppend;
  std::vector<SharedEntry> entries;
  std::string user;
  Done done;  // empty: nobody waits; the op waits for Redis instead
};

// Members are initialised in the order the class declares them: options_ comes before keys_, so
// the prefix is read from the member and not from the parameter already moved away.
RedisLog::RedisLog(RedisOptions options, Post post, Sinks sinks)
    : options_(std::move(options)),
      keys_(options_.prefix),
      post_(std::move(post)),
      sinks_(std::move(sinks)),
      instance_(RandomId()) {}

// Every failure returns before Start, so the destructor of the half-made object finds no thread to
// join.
Result<std::unique_ptr<RedisLog>> RedisLog::Open(RedisOptions options,
                                                 Post post, Sinks sinks) {
  // Built before options is moved into the object; from there on the settings are read through
  // log->options_.
  const std::string where = "redis " + options.address + ": ";
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<RedisLog> log(
      new RedisLog(std::move(options), std::move(post), std::move(sinks)));
  const RedisOptions& o = log->options_;
  Result<std::unique_ptr<RedisConnection>> c = Dial(o);
  if (!c.ok()) return c.status().Prefixed(where);
  const std::pair<std::string, std::string_view> kinds[] = {
      {log->keys_.Log(), "stream"}, {log->keys_.Instances(), "set"}};
  for (const auto& [key, want] : kinds) {
    Result<RedisReply> type = (*c)->Run({"TYPE", key});
    if (!type.ok()) return type.status().Prefixed(where);
    const redisReply* r = type->get();
    if (IsError(r)) return Status::Error(where + std::string(Str(r)));
    if (!IsText(r)) return Status::Error(where + "unexpected reply to TYPE");
    // TYPE answers "none" for a key that does not exist, which is fine: the first write creates it
    // with the right type.
    if (Str(r) != "none" && Str(r) != want) {
      return Status::Error(where + "key " + key + " is a " +
                           std::string(Str(r)) + ", not a " +
                           std::string(want));
    }
  }
  // The last entries and the count of entries ever added, in one step, so
  // that the tail knows where the entries it has not read begin.
  Result<std::vector<RedisReply>> read =
      (*c)->RunAll({{"MULTI"},
                    {"XREVRANGE", log->keys_.Log(), "+", "-", "COUNT",
                     std::to_string(std::max<std::size_t>(o.history, 1))},
                    {"XINFO", "STREAM", log->keys_.Log()},
                    {"EXEC"}});
  if (!read.ok()) return read.status().Prefixed(where);
  // The last reply is EXEC's, an array with one element per queued command: XREVRANGE first, XINFO
  // second.
  const redisReply* exec = read->back().get();
  if (IsError(exec)) return Status::Error(where + std::string(Str(exec)));
  if (exec->type != REDIS_REPLY_ARRAY || exec->elements != 2) {
    return Status::Error(where + "unexpected reply to EXEC");
  }
  const redisReply* r = exec->element[0];
  if (IsError(r)) return Status::Error(where + std::string(Str(r)));
  if (r->type != REDIS_REPLY_ARRAY) {
    return Status::Error(where + "unexpected reply to XREVRANGE");
  }
  // A missing stream has no counters (XINFO fails): nothing was added yet.
  log->lastOrdinal_ = Count(Field(exec->element[1], "entries-added"));
  // Lower than any entry's ID, so with an empty stream the tail starts at the very first entry.
  log->lastId_ = "0-0";
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* item = r->element[i];
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 2 ||
        !IsText(item->element[0])) {
      return Status::Error(where + "unexpected reply to XREVRANGE");
    }
    // XREVRANGE replies newest first, so item 0 holds the position the tail resumes from. It is
    // taken before decoding, so an unreadable newest entry is not read again.
    if (i == 0) log->lastId_ = Str(item->element[0]);
    // With history 0 one entry is still fetched, for its ID alone, and is left out of the history
    // here.
    if (i >= o.history) continue;
    Result<SharedEntry> e = DecodeEntry(item->element[1]);
    if (!e.ok()) {
      log->Log("redis: entry " + std::string(Str(item->element[0])) + " of " +
               log->keys_.Log() + " skipped: " + e.status().text());
      continue;
    }
    log->history_.push_back(std::move(e->message));
  }
  std::reverse(log->history_.begin(), log->history_.end());
  log->commands_ = std::move(c).value();
  // bound_ is still empty, so this only sets the mark of life and adds the instance to
  // P:instances.
  if (!log->Rejoin(*log->commands_)) {
    return Status::Error(where + "cannot register the instance");
  }
  return log;
}

RedisLog::~RedisLog() {
  {
    // Set under mu_, so that a thread between testing stopping_ and starting to wait cannot miss
    // the signal.
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  // Not joinable when Start never ran. Both threads use this object's members, so they must end
  // before those are destroyed.
  if (commandThread_.joinable()) commandThread_.join();
  if (tailThread_.joinable()) tailThread_.join();
}

std::vector<chat::Message> RedisLog::TakeHistory() {
  return std::move(history_);
}

void RedisLog::Start() {
  // Open's writes to commands_, lastId_ and lastOrdinal_ are visible to the new threads because
  // starting a thread synchronises with it; no lock is needed for them.
  commandThread_ = std::thread([this] { CommandThread(); });
  tailThread_ = std::thread([this] { TailThread(); });
}

void RedisLog::Append(std::vector<SharedEntry> entries, Done done) {
  // Overwrites whatever instance the caller set, so readers of the log can tell which instance an
  // entry came from.
  for (SharedEntry& e : entries) e.instance = instance_;
  {
    base::MutexLock lock(mu_);
    queue_.push_back(
        Op{Op::Kind::kAppend, std::move(entries), {}, std::move(done)});
  }
  wake_.SignalAll();
}

void RedisLog::Bind(std::string user, Done done) {
  {
    base::MutexLock lock(mu_);
    queue_.push_back(Op{Op::Kind::kBind, {}, std::move(user), std::move(done)});
  }
  wake_.SignalAll();
}

void RedisLog::Unbind(std::string user) {
  {
    base::MutexLock lock(mu_);
    // Queued behind any earlier Bind of the same user, so the two run in the order they were
    // called. With no done, it outlives an outage.
    queue_.push_back(Op{Op::Kind::kUnbind, {}, std::move(user), {}});
  }
  wake_.SignalAll();
}

void RedisLog::TrimQueue() {
  std::size_t notices = 0;
  // CommandThread has already taken out the operations somebody waits for, so the appends left are
  // notices. One operation counts as one, however many entries it holds.
  for (const Op& op : queue_) notices += op.kind == Op::Kind::kAppend;
  if (notices <= options_.maxQueuedNotices) return;
  std::size_t over = notices - options_.maxQueuedNotices;
  // The counter is zero only before the first drop of an outage, so the line appears once and not
  // at each retry.
  if (droppedWhileAway_ == 0) {
    Log("redis: more than " + std::to_string(options_.maxQueuedNotices) +
        " notices wait for Redis; dropping the oldest");
  }
  droppedWhileAway_ += over;
  droppedNotices_.fetch_add(over, std::memory_order_relaxed);
  // With a cap of 10000 and 10003 notices, over is 3 and the three nearest the front go; unbinds
  // among them keep their place.
  for (auto it = queue_.begin(); it != queue_.end() && over > 0;) {
    if (it->kind == Op::Kind::kAppend) {
      it = queue_.erase(it);
      --over;
    } else {
      ++it;
    }
  }
}

void RedisLog::Report(Done done, Status s) {
  if (!done) return;
  // The posted function owns copies and does not touch this object, so it may run after the
  // RedisLog is gone; the same holds for Log.
  post_([done = std::move(done), s = std::move(s)] { done(s); });
}

void RedisLog::Log(std::string line) {
  if (!sinks_.log) return;
  post_([log = sinks_.log, line = std::move(line)] { log(line); });
}

// True means the operation is finished, even if Redis answered with an error. False means the
// connection failed; op, its done included, is then still intact, so that the caller can answer it
// or queue it again.
bool RedisLog::RunOp(RedisConnection& c, Op& op) {
  switch (op.kind) {
    case Op::Kind::kAppend: {
      std::vector<std::vector<std::string>> cmds;
      for (const SharedEntry& e : op.entries) {
        cmds.push_back(AppendEntryCommand(keys_.Log(), options_.keep, e));
      }
      Result<std::vector<RedisReply>> r = c.RunAll(cmds);
      if (!r.ok()) return false;
      for (const RedisReply& one : *r) {
        if (IsError(one.get())) {
          // The key is of another kind, or Redis refuses writes: the
          // entries cannot go, and waiting will not change that.
          Log("redis: adding to " + keys_.Log() + ": " +
              std::string(Str(one.get())));
          Report(std::move(op.done),
                 Status::Error(std::string(kStoreUnavailable)));
          return true;
        }
      }
      Report(std::move(op.done), {});
      return true;
    }
    case Op::Kind::kBind: {
      Result<RedisReply> r = c.Run(BindCommand(op.user));
      if (!r.ok()) return false;
      if (IsError(r->get())) {
        Log("redis: binding a user: " + std::string(Str(r->get())));
        Report(std::move(op.done),
               Status::Error(std::string(kStoreUnavailable)));
        return true;
      }
      // The script's SET NX does not look at who the owner is, so a user ID this very instance
      // already holds is also refused as taken.
      if (r->get()->type != REDIS_REPLY_INTEGER || r->get()->integer != 1) {
        Report(std::move(op.done), Status::Error(std::string(kUserIDTaken)));
        return true;
      }
      // From here on Rejoin renews the binding; a user missing from this set would lose it when
      // the lease ends.
      bound_.insert(op.user);
      Report(std::move(op.done), {});
      return true;
    }
    case Op::Kind::kUnbind: {
      Result<RedisReply> r = c.Run(UnbindCommand(op.user));
      if (!r.ok()) return false;
      if (IsError(r->get())) {
        Log("redis: unbinding a user: " + std::string(Str(r->get())));
      }
      // Erased even after an error reply: Rejoin then stops renewing the binding, and it expires
      // with the lease. After a lost connection the user stays in the set until the queued unbind
      // runs again.
      bound_.erase(op.user);
      return true;
    }
  }
  return true;
}

void RedisLog::CommandThread() {
  BlockSigpipe();
  auto backoff = kFirstBackoff;
  // With the default lease of 30000 ms a renewal is due every 10000 ms, which leaves room for a
  // late one.
  const auto tickEvery = options_.lease / 3;
  auto nextTick = std::chrono::steady_clock::now() + tickEvery;
  bool wasUp = true;
  std::optional<std::chrono::steady_clock::time_point> stopBy;
  while (true) {
    if (!commands_) {
      Result<std::unique_ptr<RedisConnection>> c = Dial(options_);
      // Rejoin must succeed before commands_ is set, so no queued operation runs until the
      // instance's marks and bindings are in order again.
      if (c.ok() && Rejoin(**c)) {
        commands_ = std::move(c).value();
        // Open made the first connection: every one made here replaces one.
        reconnects_.fetch_add(1, std::memory_order_relaxed);
        backoff = kFirstBackoff;
        uint64_t dropped = 0;
        {
          base::MutexLock lock(mu_);
          dropped = std::exchange(droppedWhileAway_, 0);
        }
        if (!wasUp || dropped) {
          Log("redis: connected again" +
              (dropped ? "; " + std::to_string(dropped) +
                             " notices were dropped while Redis was away"
                       : std::string()));
        }
        wasUp = true;
        up_.store(true, std::memory_order_release);
        // Rejoin has just renewed everything, so the next renewal counts from now.
        nextTick = std::chrono::steady_clock::now() + tickEvery;
      } else {
        if (wasUp) {
          Log("redis " + options_.address + ": " +
              (c.ok() ? std::string("cannot register") : c.status().text()) +
              "; retrying");
        }
        wasUp = false;
        up_.store(false, std::memory_order_release);
        std::deque<Op> failed;
        base::MutexLock lock(mu_);
        // Whoever waits gets the answer now; notices and unbinds wait for
        // Redis.
        for (auto it = queue_.begin(); it != queue_.end();) {
          // A waiting send or join would otherwise hang for the whole outage.
          if (it->done || it->kind == Op::Kind::kBind) {
            failed.push_back(std::move(*it));
            it = queue_.erase(it);
          } else {
            ++it;
          }
        }
        TrimQueue();
        const auto now = std::chrono::steady_clock::now();
        // The grace starts at the first failed dial after the stop, not at the stop itself.
        if (stopping_ && !stopBy) stopBy = now + kStopGrace;
        if (stopBy && now >= *stopBy) return;
        for (Op& op : failed) {
          // Runs with mu_ held, as do TrimQueue's log lines, so post_ must only queue the
          // function: a done called right here could call Append, which locks mu_ again.
          Report(std::move(op.done),
                 Status::Error(std::string(kStoreUnavailable)));
        }
        (void)wake_.WaitUntil(mu_, now + backoff);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        continue;
      }
    }
    std::optional<Op> op;
    bool stop = false;
    bool tick = false;
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !stopping_ &&
             std::chrono::steady_clock::now() < nextTick) {
        (void)wake_.WaitUntil(mu_, nextTick);
      }
      // The lease comes first: a queue that never empties must not starve
      // it, or the other instances declare this one dead.
      tick = std::chrono::steady_clock::now() >= nextTick;
      if (!tick && !queue_.empty()) {
        op = std::move(queue_.front());
        queue_.pop_front();
      } else if (!tick) {
        // Reached only with an empty queue, so operations queued before the stop are run first.
        stop = stopping_;
      }
    }
    if (stop) break;
    if (commands_->Closed()) {
      // Redis closed it (a restart, say): dial again before a command is
      // written to it, so that the command does not fail for it.
      Log("redis: the command connection was closed by Redis; reconnecting");
      commands_.reset();
      if (op) {
        base::MutexLock lock(mu_);
        // Back to the front, so that the order of operations survives the reconnection. A renewal
        // that was due is not lost either, since dialling again calls Rejoin.
        queue_.push_front(std::move(*op));
      }
      continue;
    }
    bool ok = true;
    if (tick) {
      // Rejoin goes first, so that this instance's own lease is fresh before it spends time on the
      // others.
      ok = Rejoin(*commands_) && Reap(*commands_);
      nextTick = std::chrono::steady_clock::now() + tickEvery;
    } else if (op) {
      ok = RunOp(*commands_, *op);
      if (!ok) {
        // The same split as after a failed dial: whoever waits hears of the failure now, while
        // notices and unbinds are tried again first.
        if (op->done || op->kind == Op::Kind::kBind) {
          Report(std::move(op->done),
                 Status::Error(std::string(kStoreUnavailable)));
        } else {
          base::MutexLock lock(mu_);
          queue_.push_front(std::move(*op));
        }
      }
    }
    if (!ok) {
      commands_.reset();
    }
  }
  // A clean stop: our bindings and marks go now rather than at the lease's
  // end.
  std::vector<std::vector<std::string>> cmds;
  // The loop is left by break only with commands_ set. The return after the grace skips these
  // commands: the leases then run out and another instance's Reap clears up.
  for (const std::string& user : bound_) cmds.push_back(UnbindCommand(user));
  // The members go before the mark of life: should another instance's Reap run in between, it
  // finds no users and records no notices for them.
  cmds.push_back({"DEL", keys_.Members(instance_)});
  cmds.push_back({"DEL", keys_.Alive(instance_)});
  cmds.push_back({"SREM", keys_.Instances(), instance_});
  (void)commands_->RunAll(cmds);  // best effort: the leases end anyway
}

// Returns true even for an unusable reply, which is logged and leaves the position as it was; only
// a failed connection gives false.
bool RedisLog::ReadTail(RedisConnection& c, bool* caughtUp) {
  const std::string& key = keys_.Log();
  *caughtUp = true;
  // The entries and the stream's counters in one step: whatever was
  // trimmed between lastId_ and the first entry returned is then known.
  Result<std::vector<RedisReply>> r = c.RunAll(
      {{"MULTI"},
       {"XREAD", "COUNT", std::to_string(kTailBatch), "STREAMS", key, lastId_},
       {"XINFO", "STREAM", key},
       {"EXEC"}});
  if (!r.ok()) return false;
  const redisReply* exec = r->back().get();
  if (IsError(exec) || exec->type != REDIS_REPLY_ARRAY || exec->elements != 2) {
    Log("redis: reading " + key + ": " +
        (IsError(exec) ? std::string(Str(exec)) : "unexpected reply"));
    return true;
  }
  const redisReply* top = exec->element[0];
  const redisReply* info = exec->element[1];
  // XREAD replies nil when nothing follows lastId_; that is no error, and the counters are still
  // checked.
  if (IsError(top) ||
      (top->type != REDIS_REPLY_ARRAY && top->type != REDIS_REPLY_NIL)) {
    Log("redis: reading " + key + ": " +
        (IsError(top) ? std::string(Str(top)) : "unexpected reply"));
    return true;
  }
  // Entries leave the stream only by trimming from its head, so entries
  // ever added minus its length is how many were trimmed: the ones past
  // lastOrdinal_ among them were never read here.
  const uint64_t added = Count(Field(info, "entries-added"));
  const uint64_t length = Count(Field(info, "length"));
  // Example: 1500 added and 1000 still there make 500 trimmed. With lastOrdinal_ at 450, entries
  // 451 to 500 are lost, a gap of 50, and counting goes on from 500. The comparison keeps the
  // unsigned subtraction from wrapping.
  const uint64_t trimmed = added >= length ? added - length : 0;
  if (added < lastOrdinal_) {
    Log("redis: " + key + " holds fewer entries than were read from it (" +
        std::to_string(added) + " < " + std::to_string(lastOrdinal_) +
        "): Redis lost it; reading on after " + lastId_);
    // The old count means nothing for the new stream, so it restarts at what that stream has
    // trimmed.
    lastOrdinal_ = trimmed;
  } else if (trimmed > lastOrdinal_) {
    const uint64_t lost = trimmed - lastOrdinal_;
    Log("redis: " + std::to_string(lost) + " entries of " + key +
        " were trimmed before this instance read them");
    lastOrdinal_ = trimmed;
    if (sinks_.gap) {
      // Posted before the batch below, so the gap is announced ahead of the entries that follow
      // it.
      post_([fn = sinks_.gap, lost] { fn(lost); });
    }
  }
  std::vector<SharedEntry> batch;
  std::size_t read = 0;
  for (std::size_t s = 0; top->type == REDIS_REPLY_ARRAY && s < top->elements;
       ++s) {
    const redisReply* stream = top->element[s];
    if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2 ||
        stream->element[1]->type != REDIS_REPLY_ARRAY) {
      continue;
    }
    const redisReply* items = stream->element[1];
    for (std::size_t i = 0; i < items->elements; ++i) {
      const redisReply* item = items->element[i];
      if (item->type != REDIS_REPLY_ARRAY || item->elements != 2 ||
          !IsText(item->element[0])) {
        continue;
      }
      // Counted before decoding: an unreadable entry still moves the position and counts towards a
      // full batch. 1000 entries read mean there may be more, 999 mean the end was reached.
      ++read;
      ++lastOrdinal_;
      lastId_ = Str(item->element[0]);
      Result<SharedEntry> e = DecodeEntry(item->element[1]);
      if (!e.ok()) {
        Log("redis: entry " + lastId_ + " of " + key +
            " skipped: " + e.status().text());
        continue;
      }
      batch.push_back(std::move(e).value());
    }
  }
  *caughtUp = read < static_cast<std::size_t>(kTailBatch);
  if (!batch.empty() && sinks_.entries) {
    post_([fn = sinks_.entries, batch = std::move(batch)]() mutable {
      fn(std::move(batch));
    });
  }
  return true;
}

void RedisLog::TailThread() {
  BlockSigpipe();
  const std::string key = keys_.Log();
  std::unique_ptr<RedisConnection> c;
  auto backoff = kFirstBackoff;
  bool lost = false;
  // Testing stopping_ under the lock keeps a stop from being slept through. An Append, Bind or
  // Unbind signals the same wake_ and may end the pause early.
  auto pause = [&] {
    base::MutexLock lock(mu_);
    if (!stopping_) {
      (void)wake_.WaitUntil(mu_, std::chrono::steady_clock::now() + backoff);
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  };
  auto drop = [&] {
    // lost stays set until a dial succeeds, so an outage is logged once.
    if (!lost) Log("redis: the tail of " + key + " lost its connection");
    lost = true;
    c.reset();
    pause();
  };
  while (true) {
    {
      base::MutexLock lock(mu_);
      if (stopping_) return;
    }
    if (!c) {
      Result<std::unique_ptr<RedisConnection>> d = Dial(options_);
      if (!d.ok()) {
        pause();
        continue;
      }
      c = std::move(d).value();
      backoff = kFirstBackoff;
      // False on the first connection, which is therefore neither counted nor logged as a
      // reconnection.
      if (lost) {
        reconnects_.fetch_add(1, std::memory_order_relaxed);
        Log("redis: the tail reconnected; reading on after " + lastId_);
      }
      lost = false;
    }
    bool caughtUp = true;
    if (!ReadTail(*c, &caughtUp)) {
      drop();
      continue;
    }
    if (!caughtUp) continue;
    // Nothing more to read: wait for the next entry (what this returns is
    // read again above, with the counters).
    Result<RedisReply> r =
        c->Run({"XREAD", "COUNT", "1", "BLOCK", std::to_string(kTailBlockMs),
                "STREAMS", key, lastId_});
    // The block of 500 ms ends well within kIoTimeout, 2 s, so a quiet chat gives a nil reply and
    // not a lost connection.
    if (!r.ok()) {
      drop();
      continue;
    }
    if (IsError(r->get())) {
      Log("redis: reading " + key + ": " + std::string(Str(r->get())));
      // An error comes back at once instead of blocking; without this pause the loop would spin.
      pause();
      continue;
    }
    backoff = kFirstBackoff;
  }
}

}  // namespace chatrpc::server
