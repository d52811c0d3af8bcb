#pragma once
// Keys: the name of every key the shared chat uses in Redis, all under one
// prefix P (--redis-key); nothing outside it is read or written.
//
//   P:log             stream: every message and notice, in order (the entry
//                     form is in server/redis_entry.h); trimmed
//                     approximately, never below the history kept
//   P:user:<userID>   string: the instance that holds the user ID, with an
//                     expiry (the lease) that the instance renews
//   P:alive:<id>      string: the instance is alive; the same lease
//   P:members:<id>    set: the user IDs the instance holds, so that another
//                     instance can record their "disconnected" notices once
//                     the instance's lease has run out
//   P:instances       set: the instance ids, for that search
//   P:reaped:<id>     string: claims the notices of a dead instance, so that
//                     only one survivor records them, and tells the
//                     instance, should it come back, that it was declared
//                     dead; kept for a day
//
// A value type; any thread.

#include <string>
#include <string_view>
#include <utility>

namespace chatrpc::server {

class Keys {
 public:
  explicit Keys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }
  std::string Log() const { return Join("log"); }
  std::string Instances() const { return Join("instances"); }
  std::string User(std::string_view userID) const {
    return Join("user", userID);
  }
  std::string Alive(std::string_view instance) const {
    return Join("alive", instance);
  }
  std::string Members(std::string_view instance) const {
    return Join("members", instance);
  }
  std::string Reaped(std::string_view instance) const {
    return Join("reaped", instance);
  }

 private:
  std::string Join(std::string_view kind) const {
    std::string key;
    key.reserve(prefix_.size() + 1 + kind.size());
    key.append(prefix_).append(":").append(kind);
    return key;
  }
  std::string Join(std::string_view kind, std::string_view name) const {
    std::string key = Join(kind);
    key.append(":").append(name);
    return key;
  }

  std::string prefix_;
};

}  // namespace chatrpc::server
