// The leases of RedisLog: this instance's mark of life, the user IDs it
// holds, and the "disconnected" notices of instances whose lease ran out.
// Runs on the command thread, which calls Rejoin on (re)connecting and
// Rejoin and Reap every third of the lease.
//
// Each step that reads a key and writes depending on what it read is one
// Lua script, so that no other instance acts in between: a binding taken
// elsewhere meanwhile is never deleted, and an instance is either declared
// dead (its users' notices recorded once) or alive again, never both.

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

// KEYS: P:alive:<me>, P:instances, P:reaped:<me>, P:members:<me>, then
// P:user:<u> for each user held here.  ARGV: me, lease (ms), then each u.
// Replies {1} when another instance declared this one dead (its users'
// notices are recorded, its bindings gone), else {0, retaken, held...}: how
// many bindings were gone and are taken again, and the users whose IDs
// another instance holds now.
constexpr std::string_view kRejoinScript = R"(
local reaped = redis.call('EXISTS', KEYS[3]) == 1
redis.call('SET', KEYS[1], '1', 'PX', ARGV[2])
redis.call('SADD', KEYS[2], ARGV[1])
if reaped then
  redis.call('DEL', KEYS[3], KEYS[4])
  return {1}
end
local out = {0, 0}
for i = 5, #KEYS do
  local user = ARGV[i - 2]
  local owner = redis.call('GET', KEYS[i])
  if owner == ARGV[1] then
    redis.call('PEXPIRE', KEYS[i], ARGV[2])
  elseif owner == false then
    redis.call('SET', KEYS[i], ARGV[1], 'PX', ARGV[2])
    redis.call('SADD', KEYS[4], user)
    out[2] = out[2] + 1
  else
    redis.call('SREM', KEYS[4], user)
    out[#out + 1] = user
  end
end
return out)";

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

// How long the claim on a dead instance's notices lasts. It also tells the
// instance, should it come back, that it was declared dead: so it lasts far
// beyond any lease (instance ids are never reused).
constexpr std::chrono::milliseconds kReapedMarkFor = std::chrono::hours(24);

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

bool RedisLog::Rejoin(RedisConnection& c) {
  std::vector<std::string> cmd = {"EVAL",
                                  std::string(kRejoinScript),
                                  std::to_string(4 + bound_.size()),
                                  keys_.Alive(instance_),
                                  keys_.Instances(),
                                  keys_.Reaped(instance_),
                                  keys_.Members(instance_)};
  for (const std::string& user : bound_) cmd.push_back(keys_.User(user));
  cmd.push_back(instance_);
  cmd.push_back(std::to_string(options_.lease.count()));
  for (const std::string& user : bound_) cmd.push_back(user);
  Result<RedisReply> r = c.Run(std::move(cmd));
  if (!r.ok()) return false;
  const redisReply* top = r->get();
  if (IsError(top) || top->type != REDIS_REPLY_ARRAY || top->elements < 1 ||
      top->element[0]->type != REDIS_REPLY_INTEGER) {
    Log("redis: renewing the leases: " +
        (IsError(top) ? std::string(Str(top)) : "unexpected reply"));
    return false;
  }
  if (top->element[0]->integer == 1) {
    // Cut off for longer than the lease: another instance has said that
    // our users left, and their IDs may be bound elsewhere by now.
    Log("redis: this instance's leases ran out; its users are dropped");
    bound_.clear();
    if (sinks_.leasesLost) post_(sinks_.leasesLost);
    return true;
  }
  if (top->elements >= 2 && top->element[1]->type == REDIS_REPLY_INTEGER &&
      top->element[1]->integer > 0) {
    // Nobody took our place: Redis lost the keys (a restart without
    // persistence).
    Log("redis: " + std::to_string(top->element[1]->integer) +
        " bindings of this instance were gone and are taken again");
  }
  std::vector<std::string> held;
  for (std::size_t i = 2; i < top->elements; ++i) {
    if (!IsText(top->element[i])) continue;
    held.emplace_back(Str(top->element[i]));
    bound_.erase(held.back());
  }
  if (!held.empty()) {
    Log("redis: " + std::to_string(held.size()) +
        " users of this instance are held elsewhere now; they are dropped");
    if (sinks_.usersLost) {
      post_([fn = sinks_.usersLost, held = std::move(held)]() mutable {
        fn(std::move(held));
      });
    }
  }
  return true;
}

bool RedisLog::Reap(RedisConnection& c) {
  Result<RedisReply> ids = c.Run({"SMEMBERS", keys_.Instances()});
  if (!ids.ok()) return false;
  if (ids->get()->type != REDIS_REPLY_ARRAY) {
    Log("redis: " + keys_.Instances() + " is not a set");
    return true;
  }
  const std::string claimFor = std::to_string(
      std::max<std::chrono::milliseconds>(4 * options_.lease, kReapedMarkFor)
          .count());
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
