#pragma once
// RedisConnection: one blocking connection to Redis, closed when destroyed.
// A command that fails on the connection (it broke, or a reply took longer
// than the I/O timeout) leaves it broken: the owner drops it and dials
// again. Every argument goes as its own counted string, so no user text is
// ever parsed as a command.
//
// Threads: one at a time; the RedisLog gives each of its threads its own.

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace chatrpc::server {

using base::Result;
using base::Status;

// One reply, freed when destroyed.
struct FreeRedisReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisReply = std::unique_ptr<redisReply, FreeRedisReply>;

// A reply's text (a string or a status); REQUIRES: IsText(r) or IsError(r).
inline std::string_view Str(const redisReply* r) {
  return std::string_view(r->str, r->len);
}
inline bool IsText(const redisReply* r) {
  return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS;
}
inline bool IsError(const redisReply* r) {
  return r->type == REDIS_REPLY_ERROR;
}

class RedisConnection {
 public:
  // Connects to address ("host:port"; an empty host is 127.0.0.1) within
  // ioTimeout, which then bounds every reply; with a password, sends AUTH
  // (with user, when not empty) first. Fails with "want host:port",
  // hiredis's text ("Connection refused") or Redis' refusal of the AUTH
  // ("WRONGPASS invalid username-password pair ...").
  static Result<std::unique_ptr<RedisConnection>> Dial(
      const std::string& address, std::chrono::milliseconds ioTimeout,
      const std::string& user = {}, const std::string& password = {});
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends every command, then reads their replies in order: one round trip.
  // A reply may be a Redis error (IsError); the call fails only when the
  // connection does, with hiredis's text or "connection lost".
  Result<std::vector<RedisReply>> RunAll(
      const std::vector<std::vector<std::string>>& commands);
  Result<RedisReply> Run(std::vector<std::string> args);
  // Whether the server has closed the connection (or sent what nobody asked
  // for), seen without waiting: a command written now would never be read,
  // so the owner dials again first instead of failing it.
  bool Closed() const;

 private:
  struct Free {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  using Context = std::unique_ptr<redisContext, Free>;
  explicit RedisConnection(Context ctx) : ctx_(std::move(ctx)) {}
  Status Broken() const;

  Context ctx_;
};

}  // namespace chatrpc::server
