#pragma once
// ChatServer: the chat service on TCP, in one of three modes:
//
//   mode              who keeps the log            when a send is answered
//   memory (default)  the room, in this process    once served
//                     (server/memory_chat.h)
//   --store PATH      an SQLite file, committed    once its message is
//                     by a thread of its own       committed; the reply is
//                     (server/stored_chat.h,       held meanwhile, and the
//                     server/store.h)              connection's next calls
//                                                  are served
//   --redis H:P       a Redis stream shared by     once Redis has the
//                     every instance, tailed into  message (or at once with
//                     each room (server/           "chat store unavailable");
//                     shared_chat.h, server/       the answer comes later,
//                     redis_log.h)                 the connection waits
//
// A join or a leave is answered like a send (it records a notice); a poll
// waits for nothing of its own in any mode, though replies keep their order
// on a connection. Why the store holds replies and Redis answers later:
// server/stored_chat.h.
//
// An rpc::Server carries the calls (its one event loop accepts, reads,
// serves and writes; see rpc/server.h); the ChatRoom holds the chat, and a
// ChatHome (server/chat_home.h) is where it lives beyond the room. This ties
// them together: the chat's procedures, its users leaving when their
// connection closes, its log lines for refused calls. Owns the rpc::Server,
// the room and the home.
//
// Why one loop thread: every call is a few microseconds of bookkeeping on the
// one shared room, so a second thread would mostly wait for the room's lock,
// and the machine's other core is left to the clients.
//
// Threads: Listen and Run on one thread (Run blocks until the server stops);
// Stop from any thread, including a signal handler's loop callback. With a
// store, its commits run on one more thread; with Redis, two more (see
// server/redis_log.h); each is owned and joined by its home.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "rpc/server.h"
#include "server/chat_room.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/store.h"

namespace chatrpc::server {

using base::Status;

// The transport's options (rpc/server.h: listen, here 127.0.0.1:8080 unless
// set; session limits, connection limit, backlog, idle timeout) and the
// chat's own.
struct ChatOptions : rpc::ServerOptions {
  // The service's defaults for what one peer may cost everyone else.
  ChatOptions() {
    listen = "127.0.0.1:8080";
    maxConnectionsPerAddress = 32;
    chat.sendRate = 10;
  }
  ChatLimits chat;
  // Refused calls logged per connection; later ones are counted only.
  int maxLoggedRefusals = 10;
  // Stamp messages in UTC instead of the service's local offset.
  bool utc = false;
  // The SQLite file that keeps the chat; empty: memory only.
  std::string store;
  // How much of the store's log is kept (by default all of it).
  Retention retain;
  // host:port of the Redis that shares the chat with other instances;
  // empty: none. Excludes store.
  std::string redis;
  // The prefix of every key this chat uses in that Redis.
  std::string redisKey = "chat";
  // How long a user ID stays bound after its instance stopped renewing it.
  std::chrono::milliseconds redisLease{30000};
  // AUTH on every connection to that Redis when redisPassword is not empty.
  std::string redisUser, redisPassword;
  // The accounts file (server/accounts.h); empty: anyone may join.
  std::string accounts;
};

// --accounts on a listener that is neither TLS nor loopback only.
inline constexpr std::string_view kAccountsInClear =
    "--accounts needs --tls-cert and --tls-key unless the service listens "
    "on a loopback address: passwords must not cross a network in clear";

class ChatServer {
 public:
  explicit ChatServer(ChatOptions options, LogSink log = {});
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // With options.store: opens the store (see server/store.h for its failure
  // texts) and makes its last options.chat.history entries the room's
  // history; from then on every entry the room records is committed before
  // any reply goes out. Without: does nothing. Call before Listen.
  Status OpenStore();
  // With options.redis: connects (see server/redis_log.h for its failure
  // texts), makes the shared log's last options.chat.history entries the
  // room's history, and from then on serves the chat shared with every
  // instance on the same Redis and prefix. Without: does nothing. Call before
  // Listen.
  Status OpenRedis();
  // With options.accounts: reads the accounts file (server/accounts.h for
  // its failure texts); from then on a connection joins only as a user it
  // has authenticated as. Without: ChatServer.Authenticate answers
  // kAccountsNotEnabled. Call before Listen.
  Status OpenAccounts();
  // Resolves options.listen and listens. Fails with "listen tcp <address>: "
  // and the reason (e.g. the address is taken), or with kAccountsInClear.
  Status Listen();
  // The bound address, "127.0.0.1:41234" or "[::1]:41234". REQUIRES: Listen
  // succeeded.
  std::string Address() const;
  // Stops on SIGINT and SIGTERM (logging which). Call before Run.
  void StopOnSignals();
  // On SIGHUP, with TLS: loads the certificate and key again for new
  // connections and logs "TLS certificate reloaded", or "TLS reload failed,
  // keeping the certificate in use: <reason>"; with accounts: reads them
  // again (Accounts::Reload). Call before Run.
  void ReloadOnSighup();
  // Serves until Stop, or until the store fails to commit for another
  // reason than a lack of room (a full disk is waited out: see
  // server/stored_chat.h): that failure ("store <path>: " and SQLite's
  // text) comes back after every connection is closed, and no reply that
  // waited for the commit was sent. REQUIRES:
  // Listen succeeded.
  [[nodiscard]] Status Run();
  // Stops as rpc::Server::Stop does: stops accepting and reading, lets the
  // replies on their way go out (with a store, those waiting for the commit
  // in flight, up to options.stopGrace in all), then closes every
  // connection; Run then returns. With a store, every joined user's
  // "disconnected" notice is committed before that. Any thread.
  void Stop();
  // Runs fn on the event loop's thread (rpc::Server::Post). Any thread.
  void Post(std::function<void()> fn);

  ChatRoom& room();

  // The service's counters (server/metrics.h); any thread.
  ChatMetrics& metrics();
  // Whether the service serves: success, or the reason it does not
  // ("stopping", "event loop not answering", or where the chat lives: the
  // store's or Redis' failure). Any thread but the loop's; waits for the
  // loop up to a second.
  Status Health();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chatrpc::server
