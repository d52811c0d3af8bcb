#pragma once
// SharedChat: one chat served by several chat-server instances. It ties this
// instance's ChatRoom to a RedisLog: the room's entries go to the shared log
// instead of its own, the tail brings every instance's entries back into the
// room (so a poll is answered from memory), and a Join first takes the
// user's lease. SendMessage is answered once Redis has the message; Join
// once the lease is taken; both with kStoreUnavailable while Redis is away.
//
// Why these calls are answered later (Methods::AddLater) and not held until
// durable as StoredChat holds them: the answer itself comes from Redis (the
// user ID taken elsewhere, Redis away), so it cannot be written before
// Redis has spoken. A connection waiting for such an answer is not served
// further meanwhile.
//
// Owned by the ChatServer, beside the room it serves, which must outlive it.
// Threads: everything but the RedisLog's own threads runs on the event
// loop's thread; results come back to it through post.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/methods.h"
#include "server/chat_home.h"
#include "server/chat_room.h"
#include "server/log.h"
#include "server/redis_log.h"

namespace chatrpc::server {

class SharedChat final : public ChatHome {
 public:
  // How answers reach a connection whose call waits (loop thread).
  struct Calls {
    // Whether the connection is still open.
    std::function<bool(uint64_t connection)> open;
    // Answers the call it waits on; a closed connection is skipped.
    std::function<void(uint64_t connection, const Status& result,
                       codec::ValueRef reply)>
        finish;
  };

  // Opens the RedisLog (its failure texts) and makes its history the room's.
  // REQUIRES: no user has joined room yet.
  static Result<std::unique_ptr<SharedChat>> Open(RedisOptions options,
                                                  ChatRoom& room,
                                                  RedisLog::Post post,
                                                  LogSink log, Calls calls);
  SharedChat(const SharedChat&) = delete;
  SharedChat& operator=(const SharedChat&) = delete;

  // Replaces Join and SendMessage in methods (the others stay the room's).
  void AddMethods(rpc::Methods& methods);
  // Other instances see the chat, and the next start reads it back.
  bool Outlives() const override { return true; }
  // Starts the tail and the lease keeping.
  void Start() override { log_->Start(); }
  Status Health() const override;
  // chat_redis_up, chat_redis_reconnects_total,
  // chat_redis_notices_dropped_total.
  void AddMetrics(Registry& registry) override;

 private:
  SharedChat(ChatRoom& room, RedisLog::Post post, Calls calls)
      : room_(room), post_(std::move(post)), calls_(std::move(calls)) {}
  // Hands what the room published to Redis, with done for the batch.
  void Flush(RedisLog::Done done);

  ChatRoom& room_;
  const RedisLog::Post post_;
  const Calls calls_;
  std::unique_ptr<RedisLog> log_;
  // Entries the room published and Flush has not handed on yet.
  std::vector<SharedEntry> outbox_;
  bool flushPosted_ = false;
};

}  // namespace chatrpc::server
