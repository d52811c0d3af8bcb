#include "server/redis_log.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <utility>

#include "net/net.h"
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
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(2000);
// Notices kept for a Redis that is away; beyond it the oldest go, with a log
// line.
constexpr std::size_t kMaxQueuedNotices = 10000;
// How long a stopping instance waits for Redis to take its last notices.
constexpr auto kStopGrace = std::chrono::seconds(1);

struct FreeReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, FreeReply>;

std::string_view Str(const redisReply* r) {
  return std::string_view(r->str, r->len);
}
bool IsText(const redisReply* r) {
  return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS;
}
bool IsError(const redisReply* r) { return r->type == REDIS_REPLY_ERROR; }

timeval Timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

template <class T>
bool Whole(std::string_view text, T* out) {
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string RandomId() {
  std::random_device rd;
  const uint64_t v = (uint64_t{rd()} << 32) ^ rd();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// An entry of P:log is a flat list of fields:
//   u  UserID        c  Content
//   t  Timestamp as "<seconds> <nanos> <zone> <offset>" in decimal: seconds
//      since 0001-01-01 UTC, nanoseconds, zone 0 UTC / 1 local / 2 fixed,
//      the fixed offset east of UTC in seconds
//   i  the instance that added it
//   x  the user it is not for (its sender, or the user a join notice is
//      about); empty for everyone
// e.g. u alice c hi t "63870000000 5 2 3600" i 9f3c0a1b2c3d4e5f x alice
std::vector<std::string> EncodeEntry(std::string_view key, std::size_t keep,
                                     const SharedEntry& e) {
  const codec::Time& t = e.message.Timestamp;
  return {"XADD",
          std::string(key),
          "MAXLEN",
          "~",
          std::to_string(keep),
          "*",
          "u",
          e.message.UserID,
          "c",
          e.message.Content,
          "t",
          std::to_string(t.seconds) + " " + std::to_string(t.nanos) + " " +
              std::to_string(static_cast<int>(t.zone)) + " " +
              std::to_string(t.fixedOffset),
          "i",
          e.instance,
          "x",
          e.except};
}

Result<SharedEntry> DecodeEntry(const redisReply* fields) {
  const Status foreign = Status::Error("not a chat entry");
  if (fields->type != REDIS_REPLY_ARRAY || fields->elements % 2 != 0) {
    return foreign;
  }
  SharedEntry e;
  bool haveU = false, haveC = false, haveT = false, haveI = false;
  for (std::size_t i = 0; i < fields->elements; i += 2) {
    const redisReply* k = fields->element[i];
    const redisReply* v = fields->element[i + 1];
    if (!IsText(k) || !IsText(v)) return foreign;
    const std::string_view name = Str(k), value = Str(v);
    if (name == "u") {
      e.message.UserID = value;
      haveU = true;
    } else if (name == "c") {
      e.message.Content = value;
      haveC = true;
    } else if (name == "i") {
      e.instance = value;
      haveI = true;
    } else if (name == "x") {
      e.except = value;
    } else if (name == "t") {
      std::string_view parts[4];
      std::size_t n = 0, from = 0;
      while (n < 4) {
        const std::size_t sp = value.find(' ', from);
        parts[n++] = value.substr(from, sp - from);
        if (sp == std::string_view::npos) break;
        from = sp + 1;
      }
      codec::Time& t = e.message.Timestamp;
      int zone = 0;
      if (n != 4 || value.find(' ', from) != std::string_view::npos ||
          !Whole(parts[0], &t.seconds) || !Whole(parts[1], &t.nanos) ||
          !Whole(parts[2], &zone) || !Whole(parts[3], &t.fixedOffset) ||
          t.nanos < 0 || t.nanos > 999'999'999 || zone < 0 || zone > 2) {
        return foreign;
      }
      t.zone = static_cast<codec::Time::Zone>(zone);
      haveT = true;
    }
  }
  if (!haveU || !haveC || !haveT || !haveI) return foreign;
  return e;
}

}  // namespace

// One blocking connection, closed when destroyed. A failed command leaves it
// broken: the owner drops it and dials again.
class RedisLog::Connection {
 public:
  static Result<std::unique_ptr<Connection>> Dial(const std::string& address) {
    Result<net::HostPort> split = net::SplitHostPort(address);
    int port = 0;
    if (!split.ok() || !Whole(split->port, &port) || port <= 0 ||
        port > 65535) {
      return Status::Error("want host:port");
    }
    const std::string host = split->host.empty() ? "127.0.0.1" : split->host;
    const timeval tv = Timeval(kIoTimeout);
    Context ctx(redisConnectWithTimeout(host.c_str(), port, tv));
    if (!ctx) return Status::Error("out of memory");
    if (ctx->err) return Status::Error(ctx->errstr);
    if (redisSetTimeout(ctx.get(), tv) != REDIS_OK) {
      return Status::Error(ctx->errstr);
    }
    return std::unique_ptr<Connection>(new Connection(std::move(ctx)));
  }

  // Sends every command, then reads their replies in order: one round trip.
  // Every argument goes as its own counted string, so no user text is ever
  // parsed as a command. Fails with hiredis's text when the connection does.
  Result<std::vector<Reply>> RunAll(
      const std::vector<std::vector<std::string>>& commands) {
    for (const std::vector<std::string>& args : commands) {
      std::vector<const char*> argv;
      std::vector<std::size_t> lens;
      for (const std::string& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
      }
      if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()),
                                 argv.data(), lens.data()) != REDIS_OK) {
        return Broken();
      }
    }
    std::vector<Reply> replies;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      void* r = nullptr;
      if (redisGetReply(ctx_.get(), &r) != REDIS_OK || r == nullptr) {
        return Broken();
      }
      replies.emplace_back(static_cast<redisReply*>(r));
    }
    return replies;
  }
  Result<Reply> Run(std::vector<std::string> args) {
    Result<std::vector<Reply>> r = RunAll({std::move(args)});
    if (!r.ok()) return r.status();
    return std::move(r->front());
  }

 private:
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  using Context = std::unique_ptr<redisContext, Free>;
  explicit Connection(Context ctx) : ctx_(std::move(ctx)) {}
  Status Broken() const {
    return Status::Error(ctx_->err ? ctx_->errstr : "connection lost");
  }
  Context ctx_;
};

struct RedisLog::Op {
  enum class Kind { kAppend, kBind, kUnbind };
  Kind kind = Kind::kAppend;
  std::vector<SharedEntry> entries;
  std::string user;
  Done done;  // empty: nobody waits; the op waits for Redis instead
};

RedisLog::RedisLog(RedisOptions options, Post post, Sinks sinks)
    : options_(std::move(options)),
      post_(std::move(post)),
      sinks_(std::move(sinks)),
      instance_(RandomId()) {}

Result<std::unique_ptr<RedisLog>> RedisLog::Open(RedisOptions options,
                                                 Post post, Sinks sinks) {
  const std::string where = "redis " + options.address + ": ";
  std::unique_ptr<RedisLog> log(
      new RedisLog(std::move(options), std::move(post), std::move(sinks)));
  const RedisOptions& o = log->options_;
  Result<std::unique_ptr<Connection>> c = Connection::Dial(o.address);
  if (!c.ok()) return c.status().Prefixed(where);
  const std::pair<std::string, std::string_view> kinds[] = {
      {o.prefix + ":log", "stream"}, {o.prefix + ":instances", "set"}};
  for (const auto& [key, want] : kinds) {
    Result<Reply> type = (*c)->Run({"TYPE", key});
    if (!type.ok()) return type.status().Prefixed(where);
    const redisReply* r = type->get();
    if (IsError(r)) return Status::Error(where + std::string(Str(r)));
    if (!IsText(r)) return Status::Error(where + "unexpected reply to TYPE");
    if (Str(r) != "none" && Str(r) != want) {
      return Status::Error(where + "key " + key + " is a " +
                           std::string(Str(r)) + ", not a " +
                           std::string(want));
    }
  }
  Result<Reply> last =
      (*c)->Run({"XREVRANGE", o.prefix + ":log", "+", "-", "COUNT",
                 std::to_string(std::max<std::size_t>(o.history, 1))});
  if (!last.ok()) return last.status().Prefixed(where);
  const redisReply* r = last->get();
  if (IsError(r)) return Status::Error(where + std::string(Str(r)));
  if (r->type != REDIS_REPLY_ARRAY) {
    return Status::Error(where + "unexpected reply to XREVRANGE");
  }
  log->lastId_ = "0-0";
  for (std::size_t i = 0; i < r->elements; ++i) {
    const redisReply* item = r->element[i];
    if (item->type != REDIS_REPLY_ARRAY || item->elements != 2 ||
        !IsText(item->element[0])) {
      return Status::Error(where + "unexpected reply to XREVRANGE");
    }
    if (i == 0) log->lastId_ = Str(item->element[0]);
    if (i >= o.history) continue;
    Result<SharedEntry> e = DecodeEntry(item->element[1]);
    if (!e.ok()) {
      log->Log("redis: entry " + std::string(Str(item->element[0])) + " of " +
               o.prefix + ":log skipped: " + e.status().text());
      continue;
    }
    log->history_.push_back(std::move(e->message));
  }
  std::reverse(log->history_.begin(), log->history_.end());
  log->commands_ = std::move(c).value();
  if (!log->Register(*log->commands_)) {
    return Status::Error(where + "cannot register the instance");
  }
  log->up_.store(true, std::memory_order_release);
  return log;
}

RedisLog::~RedisLog() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.SignalAll();
  if (commandThread_.joinable()) commandThread_.join();
  if (tailThread_.joinable()) tailThread_.join();
}

std::vector<chat::Message> RedisLog::TakeHistory() {
  return std::move(history_);
}

void RedisLog::Start() {
  commandThread_ = std::thread([this] { CommandThread(); });
  tailThread_ = std::thread([this] { TailThread(); });
}

void RedisLog::Append(std::vector<SharedEntry> entries, Done done) {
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
    queue_.push_back(Op{Op::Kind::kUnbind, {}, std::move(user), {}});
  }
  wake_.SignalAll();
}

void RedisLog::Report(Done done, Status s) {
  if (!done) return;
  post_([done = std::move(done), s = std::move(s)] { done(s); });
}

void RedisLog::Log(std::string line) {
  if (!sinks_.log) return;
  post_([log = sinks_.log, line = std::move(line)] { log(line); });
}

bool RedisLog::RunOp(Connection& c, Op& op) {
  const std::string& p = options_.prefix;
  const std::string userKey = p + ":user:" + op.user;
  const std::string members = p + ":members:" + instance_;
  switch (op.kind) {
    case Op::Kind::kAppend: {
      std::vector<std::vector<std::string>> cmds;
      for (const SharedEntry& e : op.entries) {
        cmds.push_back(EncodeEntry(p + ":log", options_.keep, e));
      }
      Result<std::vector<Reply>> r = c.RunAll(cmds);
      if (!r.ok()) return false;
      for (const Reply& one : *r) {
        if (IsError(one.get())) {
          // The key is of another kind, or Redis refuses writes: the
          // entries cannot go, and waiting will not change that.
          Log("redis: adding to " + p + ":log: " + std::string(Str(one.get())));
          Report(std::move(op.done),
                 Status::Error(std::string(kStoreUnavailable)));
          return true;
        }
      }
      Report(std::move(op.done), {});
      return true;
    }
    case Op::Kind::kBind: {
      Result<Reply> r = c.Run({"SET", userKey, instance_, "NX", "PX",
                               std::to_string(options_.lease.count())});
      if (!r.ok()) return false;
      if (IsError(r->get())) {
        Log("redis: binding a user: " + std::string(Str(r->get())));
        Report(std::move(op.done),
               Status::Error(std::string(kStoreUnavailable)));
        return true;
      }
      if (r->get()->type == REDIS_REPLY_NIL) {
        Report(std::move(op.done), Status::Error(std::string(kUserIDTaken)));
        return true;
      }
      Result<Reply> added = c.Run({"SADD", members, op.user});
      if (!added.ok()) return false;
      bound_.insert(op.user);
      Report(std::move(op.done), {});
      return true;
    }
    case Op::Kind::kUnbind: {
      Result<Reply> owner = c.Run({"GET", userKey});
      if (!owner.ok()) return false;
      std::vector<std::vector<std::string>> cmds = {{"SREM", members, op.user}};
      if (IsText(owner->get()) && Str(owner->get()) == instance_) {
        cmds.push_back({"DEL", userKey});
      }
      if (!c.RunAll(cmds).ok()) return false;
      bound_.erase(op.user);
      return true;
    }
  }
  return true;
}

bool RedisLog::Register(Connection& c) {
  const std::string& p = options_.prefix;
  return c
      .RunAll({{"SET", p + ":alive:" + instance_, "1", "PX",
                std::to_string(options_.lease.count())},
               {"SADD", p + ":instances", instance_}})
      .ok();
}

bool RedisLog::Renew(Connection& c) {
  const std::string& p = options_.prefix;
  const std::string ms = std::to_string(options_.lease.count());
  Result<Reply> alive =
      c.Run({"SET", p + ":alive:" + instance_, "1", "XX", "PX", ms});
  if (!alive.ok()) return false;
  if (alive->get()->type == REDIS_REPLY_NIL) {
    Result<Reply> reaped = c.Run({"EXISTS", p + ":reaped:" + instance_});
    if (!reaped.ok()) return false;
    if (reaped->get()->type == REDIS_REPLY_INTEGER && reaped->get()->integer) {
      // Cut off for longer than the lease: another instance has said that
      // our users left, and their IDs may be bound elsewhere by now.
      Log("redis: this instance's leases ran out; its users are dropped");
      bound_.clear();
      if (sinks_.leasesLost) post_(sinks_.leasesLost);
      return c.RunAll({{"DEL", p + ":members:" + instance_}}).ok() &&
             Register(c);
    }
    // Nobody took our place: Redis lost its keys (a restart without
    // persistence). The bindings are ours again unless taken meanwhile.
    if (!Register(c)) return false;
    std::vector<std::vector<std::string>> cmds;
    for (const std::string& user : bound_) {
      cmds.push_back({"SET", p + ":user:" + user, instance_, "NX", "PX", ms});
      cmds.push_back({"SADD", p + ":members:" + instance_, user});
    }
    Result<std::vector<Reply>> r = c.RunAll(cmds);
    if (!r.ok()) return false;
    std::size_t taken = 0;
    for (std::size_t i = 0; i < r->size(); i += 2) {
      taken += (*r)[i]->type == REDIS_REPLY_NIL;
    }
    Log("redis: keys of this instance were gone; " +
        std::to_string(bound_.size() - taken) + " bindings taken again" +
        (taken ? ", " + std::to_string(taken) + " held elsewhere" : ""));
    return true;
  }
  std::vector<std::vector<std::string>> cmds;
  for (const std::string& user : bound_) {
    cmds.push_back({"PEXPIRE", p + ":user:" + user, ms});
  }
  return cmds.empty() || c.RunAll(cmds).ok();
}

bool RedisLog::Reap(Connection& c) {
  const std::string& p = options_.prefix;
  Result<Reply> ids = c.Run({"SMEMBERS", p + ":instances"});
  if (!ids.ok()) return false;
  if (ids->get()->type != REDIS_REPLY_ARRAY) {
    Log("redis: " + p + ":instances is not a set");
    return true;
  }
  for (std::size_t i = 0; i < ids->get()->elements; ++i) {
    const redisReply* idr = ids->get()->element[i];
    if (!IsText(idr) || Str(idr) == instance_) continue;
    const std::string id(Str(idr));
    Result<Reply> alive = c.Run({"EXISTS", p + ":alive:" + id});
    if (!alive.ok()) return false;
    if (alive->get()->type != REDIS_REPLY_INTEGER || alive->get()->integer) {
      continue;
    }
    Result<Reply> claim =
        c.Run({"SET", p + ":reaped:" + id, instance_, "NX", "PX",
               std::to_string(4 * options_.lease.count())});
    if (!claim.ok()) return false;
    if (claim->get()->type == REDIS_REPLY_NIL) continue;  // another survivor
    Result<Reply> users = c.Run({"SMEMBERS", p + ":members:" + id});
    if (!users.ok()) return false;
    std::vector<std::vector<std::string>> cmds;
    std::vector<SharedEntry> notices;
    if (users->get()->type == REDIS_REPLY_ARRAY) {
      for (std::size_t j = 0; j < users->get()->elements; ++j) {
        const redisReply* u = users->get()->element[j];
        if (!IsText(u)) continue;
        const std::string user(Str(u));
        notices.push_back(SharedEntry{
            chat::Message{std::string(kSystemUserID),
                          user + std::string(kDisconnectedNotice),
                          options_.clock ? options_.clock() : codec::Time{}},
            instance_, ""});
        // Its lease ends with the instance's; a key left over from the
        // last renewal goes now so that the ID is free at once.
        Result<Reply> owner = c.Run({"GET", p + ":user:" + user});
        if (!owner.ok()) return false;
        if (IsText(owner->get()) && Str(owner->get()) == id) {
          cmds.push_back({"DEL", p + ":user:" + user});
        }
      }
    }
    for (const SharedEntry& e : notices) {
      cmds.push_back(EncodeEntry(p + ":log", options_.keep, e));
    }
    cmds.push_back({"DEL", p + ":members:" + id});
    cmds.push_back({"SREM", p + ":instances", id});
    if (!c.RunAll(cmds).ok()) return false;
    Log("redis: instance " + id + " is gone; " +
        std::to_string(notices.size()) + " of its users disconnected");
  }
  return true;
}

void RedisLog::CommandThread() {
  auto backoff = kFirstBackoff;
  const auto tickEvery = options_.lease / 3;
  auto nextTick = std::chrono::steady_clock::now() + tickEvery;
  bool wasUp = true;
  std::optional<std::chrono::steady_clock::time_point> stopBy;
  while (true) {
    if (!commands_) {
      Result<std::unique_ptr<Connection>> c =
          Connection::Dial(options_.address);
      if (c.ok() && Register(**c)) {
        commands_ = std::move(c).value();
        up_.store(true, std::memory_order_release);
        backoff = kFirstBackoff;
        if (!wasUp) Log("redis: connected again");
        wasUp = true;
        // The tick checks at once whether the leases survived.
        nextTick = std::chrono::steady_clock::now();
      } else {
        up_.store(false, std::memory_order_release);
        if (wasUp) {
          Log("redis " + options_.address + ": " +
              (c.ok() ? std::string("cannot register") : c.status().text()) +
              "; retrying");
        }
        wasUp = false;
        std::deque<Op> failed;
        base::MutexLock lock(mu_);
        // Whoever waits gets the answer now; notices wait for Redis.
        for (auto it = queue_.begin(); it != queue_.end();) {
          if (it->done || it->kind == Op::Kind::kBind) {
            failed.push_back(std::move(*it));
            it = queue_.erase(it);
          } else {
            ++it;
          }
        }
        while (queue_.size() > kMaxQueuedNotices) queue_.pop_front();
        const auto now = std::chrono::steady_clock::now();
        if (stopping_ && !stopBy) stopBy = now + kStopGrace;
        if (stopBy && now >= *stopBy) return;
        for (Op& op : failed) {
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
    {
      base::MutexLock lock(mu_);
      while (queue_.empty() && !stopping_ &&
             std::chrono::steady_clock::now() < nextTick) {
        (void)wake_.WaitUntil(mu_, nextTick);
      }
      if (!queue_.empty()) {
        op = std::move(queue_.front());
        queue_.pop_front();
      } else {
        stop = stopping_;
      }
    }
    if (stop) break;
    bool ok = true;
    if (op) {
      ok = RunOp(*commands_, *op);
      if (!ok) {
        if (op->done || op->kind == Op::Kind::kBind) {
          Report(std::move(op->done),
                 Status::Error(std::string(kStoreUnavailable)));
        } else {
          base::MutexLock lock(mu_);
          queue_.push_front(std::move(*op));
        }
      }
    } else if (std::chrono::steady_clock::now() >= nextTick) {
      ok = Renew(*commands_) && Reap(*commands_);
      nextTick = std::chrono::steady_clock::now() + tickEvery;
    }
    if (!ok) {
      commands_.reset();
      up_.store(false, std::memory_order_release);
    }
  }
  // A clean stop: our bindings and marks go now rather than at the lease's
  // end.
  const std::string& p = options_.prefix;
  std::vector<std::vector<std::string>> cmds;
  for (const std::string& user : bound_) {
    cmds.push_back({"DEL", p + ":user:" + user});
  }
  cmds.push_back({"DEL", p + ":members:" + instance_});
  cmds.push_back({"DEL", p + ":alive:" + instance_});
  cmds.push_back({"SREM", p + ":instances", instance_});
  (void)commands_->RunAll(cmds);  // best effort: the leases end anyway
}

void RedisLog::TailThread() {
  const std::string key = options_.prefix + ":log";
  std::unique_ptr<Connection> c;
  auto backoff = kFirstBackoff;
  auto pause = [&] {
    base::MutexLock lock(mu_);
    if (!stopping_) {
      (void)wake_.WaitUntil(mu_, std::chrono::steady_clock::now() + backoff);
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  };
  while (true) {
    {
      base::MutexLock lock(mu_);
      if (stopping_) return;
    }
    if (!c) {
      Result<std::unique_ptr<Connection>> d =
          Connection::Dial(options_.address);
      if (!d.ok()) {
        pause();
        continue;
      }
      c = std::move(d).value();
      backoff = kFirstBackoff;
    }
    Result<Reply> r =
        c->Run({"XREAD", "COUNT", std::to_string(kTailBatch), "BLOCK",
                std::to_string(kTailBlockMs), "STREAMS", key, lastId_});
    if (!r.ok()) {
      c.reset();
      pause();
      continue;
    }
    const redisReply* top = r->get();
    if (top->type == REDIS_REPLY_NIL) {
      backoff = kFirstBackoff;
      continue;
    }
    if (IsError(top) || top->type != REDIS_REPLY_ARRAY) {
      Log("redis: reading " + key + ": " +
          (IsError(top) ? std::string(Str(top)) : "unexpected reply"));
      pause();
      continue;
    }
    backoff = kFirstBackoff;
    std::vector<SharedEntry> batch;
    for (std::size_t s = 0; s < top->elements; ++s) {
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
    if (!batch.empty() && sinks_.entries) {
      post_([fn = sinks_.entries, batch = std::move(batch)]() mutable {
        fn(std::move(batch));
      });
    }
  }
}

}  // namespace chatrpc::server
