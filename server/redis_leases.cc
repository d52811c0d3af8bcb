// The leases of RedisLog: this instance's mark of life, the user IDs it
// holds, and the "disconnected" notices of instances whose lease ran out.
// Runs on the command thread, which calls Register on (re)connecting and
// Renew and Reap every third of the lease.

#include <string>
#include <vector>

#include "server/chat_room.h"
#include "server/redis_log.h"

namespace chatrpc::server {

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
  for (std::size_t i = 0; i < ids->get()->elements; ++i) {
    const redisReply* idr = ids->get()->element[i];
    if (!IsText(idr) || Str(idr) == instance_) continue;
    const std::string id(Str(idr));
    Result<RedisReply> alive = c.Run({"EXISTS", keys_.Alive(id)});
    if (!alive.ok()) return false;
    if (alive->get()->type != REDIS_REPLY_INTEGER || alive->get()->integer) {
      continue;
    }
    Result<RedisReply> claim =
        c.Run({"SET", keys_.Reaped(id), instance_, "NX", "PX",
               std::to_string(4 * options_.lease.count())});
    if (!claim.ok()) return false;
    if (claim->get()->type == REDIS_REPLY_NIL) continue;  // another survivor
    Result<RedisReply> users = c.Run({"SMEMBERS", keys_.Members(id)});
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
        Result<RedisReply> owner = c.Run({"GET", keys_.User(user)});
        if (!owner.ok()) return false;
        if (IsText(owner->get()) && Str(owner->get()) == id) {
          cmds.push_back({"DEL", keys_.User(user)});
        }
      }
    }
    for (const SharedEntry& e : notices) {
      cmds.push_back(AppendEntryCommand(keys_.Log(), options_.keep, e));
    }
    cmds.push_back({"DEL", keys_.Members(id)});
    cmds.push_back({"SREM", keys_.Instances(), id});
    if (!c.RunAll(cmds).ok()) return false;
    Log("redis: instance " + id + " is gone; " +
        std::to_string(notices.size()) + " of its users disconnected");
  }
  return true;
}

}  // namespace chatrpc::server
