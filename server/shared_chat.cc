/*
 * Routes a room's published entries through a Redis log and lets the log's replies decide sends
 * and new joins. Published entries gather in outbox_, Flush hands them on as one batch, and the
 * entries sink appends what the log delivers to the room. Open wires both directions, so the other
 * methods rely on the log_ it sets.
 */
#include "server/shared_chat.h"

#include <string>
#include <utility>

#include "server/metrics.h"

namespace chatrpc::server {

Result<std::unique_ptr<SharedChat>> SharedChat::Open(RedisOptions options,
                                                     ChatRoom& room,
                                                     RedisLog::Post post,
                                                     LogSink log, Calls calls) {
  std::unique_ptr<SharedChat> chat(
      new SharedChat(room, post, std::move(calls)));
  // The callbacks keep this bare pointer; it stays valid when the unique_ptr is moved to the
  // caller, because the object itself does not move. log_ is null until RedisLog::Open has
  // returned, so the entries sink must not run before then.
  SharedChat* self = chat.get();
  RedisLog::Sinks sinks;
  sinks.entries = [self](std::vector<SharedEntry> batch) {
    const std::string& mine = self->log_->instance();
    for (SharedEntry& e : batch) {
      // Only an entry of ours can be about a user joined here.
      self->room_.Append(std::move(e.message),
                         e.instance == mine ? e.except : std::string());
    }
  };
  sinks.log = [log](std::string line) {
    if (log) log(line);
  };
  sinks.leasesLost = [self] { self->room_.DropAll(); };
  sinks.usersLost = [self](std::vector<std::string> users) {
    self->room_.Drop(users);
  };
  sinks.gap = [self](uint64_t lost) { self->room_.Gap(lost); };
  Result<std::unique_ptr<RedisLog>> opened =
      RedisLog::Open(std::move(options), post, std::move(sinks));
  // A failed open leaves before Restore and Share, so the room holds no callbacks into the chat
  // destroyed here.
  if (!opened.ok()) return opened.status();
  chat->log_ = std::move(opened).value();
  room.Restore(chat->log_->TakeHistory());
  room.Share(
      [self](const chat::Message& m, std::string_view except) {
        self->outbox_.push_back(SharedEntry{m, {}, std::string(except)});
        // One posted flush serves a burst: three entries published before it runs post once and
        // leave as one batch.
        if (!self->flushPosted_) {
          self->flushPosted_ = true;
          self->post_([self] { self->Flush(nullptr); });
        }
      },
      [self](std::string_view user) { self->log_->Unbind(std::string(user)); });
  return chat;
}

void SharedChat::Flush(RedisLog::Done done) {
  flushPosted_ = false;
  // A send may have emptied the outbox before the posted flush runs, which then has nothing to do.
  // With done set, even an empty batch goes on, since a caller's answer depends on it.
  if (outbox_.empty() && !done) return;
  log_->Append(std::exchange(outbox_, {}), std::move(done));
}

void SharedChat::AddMethods(rpc::Methods& methods) {
  using History = std::vector<chat::Message>;
  methods.AddLater(
      chat::kJoinProcedure,
      [this](const rpc::CallInfo& call, const std::string& user,
             History& reply) -> std::optional<Status> {
        Result<bool> again = room_.MayJoin(call.connection, user);
        if (!again.ok()) return again.status();
        if (*again) {
          Result<History> history = room_.Join(call.connection, user);
          if (!history.ok()) return history.status();
          reply = std::move(history).value();
          return Status();
        }
        // The callback copies the connection and user because it can run after this handler has
        // returned. The connection may have closed by then, so a lease that was taken but leads to
        // no join is given back with Unbind.
        log_->Bind(user, [this, connection = call.connection,
                          user](const Status& bound) {
          if (!calls_.open(connection)) {
            if (bound.ok()) log_->Unbind(user);
            return;
          }
          if (!bound.ok()) return calls_.finish(connection, bound, History{});
          Result<History> history = room_.Join(connection, user);
          if (!history.ok()) {
            log_->Unbind(user);
            return calls_.finish(connection, history.status(), History{});
          }
          calls_.finish(connection, Status(), *history);
        });
        return std::nullopt;
      });
  methods.AddLater(
      chat::kSendMessageProcedure,
      [this](const rpc::CallInfo& call, const chat::Message& message,
             bool& reply) -> std::optional<Status> {
        if (Status s = room_.Send(call.connection, message); !s.ok()) return s;
        reply = true;
        Flush([this, connection = call.connection](const Status& added) {
          calls_.finish(connection, added, true);
        });
        return std::nullopt;
      });
}

void SharedChat::AddMetrics(Registry& registry) {
  // The gauge and counters capture this bare pointer, so the registry must not read them after the
  // chat is destroyed.
  RedisLog* log = log_.get();
  registry.AddGaugeFn("chat_redis_up",
                      "1 while the Redis command connection is up, else 0",
                      [log] { return log->Up() ? 1.0 : 0.0; });
  registry.AddCounterFn(
      "chat_redis_reconnects_total",
      "Connections to Redis made again after one was lost (commands and tail)",
      [log] { return static_cast<double>(log->reconnects()); });
  registry.AddCounterFn(
      "chat_redis_notices_dropped_total",
      "Notices dropped at the queue's cap while Redis was away",
      [log] { return static_cast<double>(log->droppedNotices()); });
}

// The command connection's state, kept by the RedisLog's own thread.
Status SharedChat::Health() const {
  return log_->Up() ? Status() : Status::Error("redis is down");
}

}  // namespace chatrpc::server
