// The leases of RedisLog: this instance's mark of life, the user IDs it
// holds, and the "disconnected" notices of instances whose lease ran out.
// Runs on the command thread, which calls Register on (re)connecting and
// Renew and Reap every third of the lease.
//
// Each step that reads a key and writes depending on what it read is one
// Lua script, so that no other instance acts in between: a binding taken
// elsewhere meanwhile is never deleted.

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "server/chat_room.h"
#include "server/redis_log.h"

namespace chatrpc::server {

namespace {

// KEYS: P:user:<u>, P:members:<me>.  ARGV: me, lease (ms), u.
constexpr std::string_view kBindScript = R"(
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then
  redis.call('SADD', KEYS[2], ARGV[3])
  return 1
end
return 0)";

// KEYS: P:user:<u>, P:members:<me>.  ARGV: me, u.
constexpr std::string_view kUnbindScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
end
redis.call('SREM', KEYS[2], ARGV[2])
return 1)";

// KEYS: P:alive:<id>, P:reaped:<id>, P:members:<id>, P:instances.
// ARGV: id, me, how long the claim lasts (ms), the prefix of user keys.
// Declares instance id dead if its mark is gone and nobody did so yet:
// replies its users, whose bindings (those still its own) are gone then;
// else nil.
constexpr std::string_view kReapScript = R"(
if redis.call('EXISTS', KEYS[1]) == 1 then return false end
if not redis.call('SET', KEYS[2], ARGV[2], 'NX', 'PX', ARGV[3]) then
  return false
end
local users = redis.call('SMEMBERS', KEYS[3])
for _, user in ipairs(users) do
  local key = ARGV[4] .. user
  if redis.call('GET', key) == ARGV[1] then redis.call('DEL', key) end
end
redis.call('DEL', KEYS[3])
redis.call('SREM', KEYS[4], ARGV[1])
return users)";

}  // namespace

std::vector<std::string> RedisLog::BindCommand(const std::string& user) const {
  return {"EVAL",
          std::string(kBindScript),
          "2",
          keys_.User(user),
          keys_.Members(instance_),
          instance_,
          std::to_string(options_.lease.count()),
          user};
}

std::vector<std::string> RedisLog::UnbindCommand(
    const std::string& user) const {
  return {"EVAL",
          std::string(kUnbindScript),
          "2",
          keys_.User(user),
          keys_.Members(instance_),
          instance_,
          user};
}

bool RedisLog::Register(RedisConnection& c) {
  return c
      .RunAll({{"SET", keys_.Alive(instance_), "1", "PX",
                std::to_string(options_.lease.count())},
               {"SADD", keys_.Instances(), instance_}})
      .ok();
}

bool RedisLog::Renew(RedisConnection& c) {
  const std::string ms = std::to_string(options_.lease.count());
  Result<RedisReply> alive =
      c.Run({"SET", keys_.Alive(instance_), "1", "XX", "PX", ms});
  if (!alive.ok()) return false;
  if (alive->get()->type == REDIS_REPLY_NIL) {
    Result<RedisReply> reaped = c.Run({"EXISTS", keys_.Reaped(instance_)});
    if (!reaped.ok()) return false;
    if (reaped->get()->type == REDIS_REPLY_INTEGER && reaped->get()->integer) {
      // Cut off for longer than the lease: another instance has said that
      // our users left, and their IDs may be bound elsewhere by now.
      Log("redis: this instance's leases ran out; its users are dropped");
      bound_.clear();
      if (sinks_.leasesLost) post_(sinks_.leasesLost);
      return c.RunAll({{"DEL", keys_.Members(instance_)}}).ok() && Register(c);
    }
    // Nobody took our place: Redis lost its keys (a restart without
    // persistence). The bindings are ours again unless taken meanwhile.
    if (!Register(c)) return false;
    std::vector<std::vector<std::string>> cmds;
    for (const std::string& user : bound_) {
      cmds.push_back({"SET", keys_.User(user), instance_, "NX", "PX", ms});
      cmds.push_back({"SADD", keys_.Members(instance_), user});
    }
    Result<std::vector<RedisReply>> r = c.RunAll(cmds);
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
    cmds.push_back({"PEXPIRE", keys_.User(user), ms});
  }
  return cmds.empty() || c.RunAll(cmds).ok();
}

bool RedisLog::Reap(RedisConnection& c) {
  Result<RedisReply> ids = c.Run({"SMEMBERS", keys_.Instances()});
  if (!ids.ok()) return false;
  if (ids->get()->type != REDIS_REPLY_ARRAY) {
    Log("redis: " + keys_.Instances() + " is not a set");
    return true;
  }
  const std::string claimFor = std::to_string(4 * options_.lease.count());
  const std::string userPrefix = keys_.User("");
  for (std::size_t i = 0; i < ids->get()->elements; ++i) {
    const redisReply* idr = ids->get()->element[i];
    if (!IsText(idr) || Str(idr) == instance_) continue;
    const std::string id(Str(idr));
    Result<RedisReply> users =
        c.Run({"EVAL", std::string(kReapScript), "4", keys_.Alive(id),
               keys_.Reaped(id), keys_.Members(id), keys_.Instances(), id,
               instance_, claimFor, userPrefix});
    if (!users.ok()) return false;
    if (IsError(users->get())) {
      Log("redis: looking at instance " + id + ": " +
          std::string(Str(users->get())));
      continue;
    }
    if (users->get()->type != REDIS_REPLY_ARRAY) continue;  // alive, or taken
    std::vector<std::vector<std::string>> cmds;
    for (std::size_t j = 0; j < users->get()->elements; ++j) {
      const redisReply* u = users->get()->element[j];
      if (!IsText(u)) continue;
      const SharedEntry notice{
          chat::Message{std::string(kSystemUserID),
                        std::string(Str(u)) + std::string(kDisconnectedNotice),
                        options_.clock ? options_.clock() : codec::Time{}},
          instance_, ""};
      cmds.push_back(AppendEntryCommand(keys_.Log(), options_.keep, notice));
    }
    if (!cmds.empty() && !c.RunAll(cmds).ok()) return false;
    Log("redis: instance " + id + " is gone; " + std::to_string(cmds.size()) +
        " of its users disconnected");
  }
  return true;
}

}  // namespace chatrpc::server
