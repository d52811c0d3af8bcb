#pragma once
// ChatHome: where the chat lives beyond the room's memory, one kind per mode:
//
//   MemoryChat  server/memory_chat.h  nothing beyond the room
//   StoredChat  server/stored_chat.h  an SQLite file on this machine
//   SharedChat  server/shared_chat.h  a Redis shared with other instances
//
// Each kind has its own Open, which makes the kept history the room's and
// hooks itself into the room, the procedure table and the rpc::Server as its
// mode needs (see server/chat_server.h for when each answers a send). The
// ChatServer owns the one it opened and drives it through this interface.
//
// Threads: every method but Health runs on the event loop's thread.

#include <cstdint>

#include "base/status.h"

namespace chatrpc::server {

class Registry;

class ChatHome {
 public:
  virtual ~ChatHome() = default;

  // Whether the chat outlives this process (a file, other instances): then
  // the users still joined when the service stops are recorded as
  // disconnected, for the next start or for the other instances to see.
  virtual bool Outlives() const = 0;
  // The loop is about to run.
  virtual void Start() {}
  // A connection has closed and its users have left (stopping: the service
  // stops); no reply of it waits any more.
  virtual void Closed(uint64_t connection, bool stopping) {
    (void)connection;
    (void)stopping;
  }
  // Every connection is closed and the service stops: what is not kept yet
  // is kept now, before Run returns.
  virtual void Stop() {}
  // Success, or the failure that made the chat unkeepable and stopped the
  // service (it is logged once where it happens).
  virtual base::Status failure() const { return {}; }
  // Whether what keeps the chat answers now: success, or the reason it does
  // not. Unlike the others, any thread (the health probe's); quick.
  virtual base::Status Health() const { return failure(); }
  // Adds the kind's own series (read at each scrape, from any thread).
  // Before the loop runs.
  virtual void AddMetrics(Registry& registry) { (void)registry; }
};

}  // namespace chatrpc::server
