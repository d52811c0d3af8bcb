#include "server/chat_server.h"

#include <algorithm>
#include <asio.hpp>
#include <csignal>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "rpc/server.h"
#include "server/chat_service.h"
#include "server/shared_chat.h"
#include "server/store.h"

namespace chatrpc::server {

struct ChatServer::Impl {
  Impl(ServerOptions o, LogSink l)
      : options(std::move(o)),
        log(std::move(l)),
        room(
            options.chat, [utc = options.utc] { return Stamp(utc); }, log),
        server(methods, options) {
    AddChatMethods(room, methods);
    server.OnLog(log);
    server.OnErrorReply(
        [this](const rpc::CallInfo& call, std::string_view error) {
          LogRefusal(call, error);
        });
    server.OnClosed(
        [this](uint64_t id, std::string_view why) { OnClosed(id, why); });
    server.OnStop([this] { OnStop(); });
  }

  void Log(const std::string& line) const {
    if (log) log(line);
  }
  // A flood of bad calls must not become a flood of log lines: the first few
  // of each connection are logged, the rest only counted.
  void LogRefusal(const rpc::CallInfo& call, std::string_view error);
  // The connection's users leave with the "disconnected" notice, except when
  // the service stops without a store or shared log to tell.
  void OnClosed(uint64_t id, std::string_view why);
  void OnStop();
  // With a store: hands what the room recorded to the store's thread at the
  // end of this turn, unless a commit is running (its completion starts the
  // next one, so whatever gathers meanwhile commits together).
  void ScheduleCommit();
  void StartCommit();
  // A batch up to entry upTo is committed (or failed): the replies that
  // waited for it go out.
  void Committed(const Status& s, uint64_t upTo);

  const ServerOptions options;
  const LogSink log;
  ChatRoom room;
  rpc::Methods methods;
  rpc::Server server;
  // Everything below is touched on the loop's thread only.
  std::unordered_map<uint64_t, int> refusals;  // per open connection
  bool stopping = false;
  // With a store. The store's commits (a sync to disk each, milliseconds)
  // run on a thread of their own, so the loop goes on serving meanwhile; a
  // connection's replies to calls that recorded entries wait until those
  // are committed. Entries are counted from the start: recorded, then handed
  // to the store's thread, then committed.
  std::unique_ptr<Store> store;  // used by storeThread, or after it joined
  std::vector<chat::Message> unstored;  // recorded, not yet handed over
  uint64_t recorded = 0;
  // Entries up to here belong to a served turn (or to a closed connection's
  // notice); the rest were recorded by the turn being served now.
  uint64_t claimed = 0;
  uint64_t committed = 0;
  bool commitPosted = false;
  bool commitRunning = false;
  // Per open connection: its gathered replies tell of entries recorded up to
  // here (a send's message, a join's notice) and wait until these are
  // committed.
  std::unordered_map<uint64_t, uint64_t> mustCommit;
  struct Waiting {
    uint64_t upTo;  // the entries that must be committed first
    uint64_t conn;
  };
  std::vector<Waiting> awaitingCommit;
  // Owned and joined here (at OnStop, or on destruction before store).
  std::optional<asio::thread_pool> storeThread;
  Status failure;  // what ended Run early
  // With Redis: the chat shared with other instances. Last, so that it goes
  // (and its threads stop) before the loop it posts to.
  std::unique_ptr<SharedChat> shared;
};

void ChatServer::Impl::LogRefusal(const rpc::CallInfo& call,
                                  std::string_view error) {
  const int max = options.maxLoggedRefusals;
  int& refused = refusals[call.connection];
  const std::string conn = "connection " + std::to_string(call.connection);
  if (refused < max) {
    Log(conn + ": " + Printable(call.method) + " refused: " + Printable(error));
  } else if (refused == max) {
    Log(conn + ": further refusals are not logged");
  }
  ++refused;
}

void ChatServer::Impl::OnClosed(uint64_t id, std::string_view why) {
  refusals.erase(id);
  mustCommit.erase(id);
  if (why != rpc::kServerStopping) {
    room.Disconnect(id);
  } else {
    stopping = true;
    // The stored history says who was there when the service stopped.
    if ((store || shared) && failure.ok()) room.Disconnect(id);
  }
  claimed = recorded;
}

void ChatServer::Impl::OnStop() {
  stopping = true;
  awaitingCommit.clear();
  if (!store) return;
  // The running commit ends first; what is left commits here, on the loop's
  // thread, now that the store's thread is gone.
  storeThread->join();
  if (failure.ok() && !unstored.empty()) {
    if (Status st = store->Append(unstored); !st.ok()) {
      Log(st.text());
      failure = st;
    }
    unstored.clear();
  }
}

void ChatServer::Impl::ScheduleCommit() {
  if (commitPosted || commitRunning || stopping) return;
  commitPosted = true;
  server.Post([this] { StartCommit(); });
}

void ChatServer::Impl::StartCommit() {
  commitPosted = false;
  if (commitRunning || stopping || unstored.empty()) return;
  commitRunning = true;
  auto batch = std::make_shared<std::vector<chat::Message>>();
  batch->swap(unstored);
  asio::post(*storeThread, [this, batch, upTo = recorded] {
    Status s = store->Append(*batch);
    server.Post([this, s, upTo] { Committed(s, upTo); });
  });
}

void ChatServer::Impl::Committed(const Status& s, uint64_t upTo) {
  commitRunning = false;
  if (!s.ok()) {
    // Replies that wait for this commit must never be sent: their
    // connections close with the service.
    if (failure.ok()) {
      Log(s.text());
      failure = s;
    }
    awaitingCommit.clear();
    return server.Stop();
  }
  committed = upTo;
  std::vector<uint64_t> ready;
  std::erase_if(awaitingCommit, [&](const Waiting& w) {
    if (w.upTo > committed) return false;
    ready.push_back(w.conn);
    return true;
  });
  for (uint64_t conn : ready) {
    server.ReleaseReplies(conn);  // may hold them again
  }
  if (!unstored.empty()) ScheduleCommit();
}

ChatServer::ChatServer(ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

ChatServer::~ChatServer() = default;

Status ChatServer::OpenStore() {
  Impl& s = *impl_;
  if (s.options.store.empty()) return {};
  Result<std::unique_ptr<Store>> store = Store::Open(s.options.store);
  if (!store.ok()) return store.status();
  Result<std::vector<chat::Message>> history =
      (*store)->Last(s.options.chat.history);
  if (!history.ok()) return history.status();
  s.room.Restore(std::move(history).value());
  s.store = std::move(store).value();
  s.storeThread.emplace(1);
  // The room is called on the loop's thread only, so this runs there too.
  s.room.OnRecord([&s](const chat::Message& m) {
    s.unstored.push_back(m);
    ++s.recorded;
    s.ScheduleCommit();
  });
  // Nothing else runs between a turn's calls and this, so what was recorded
  // since the last claim was recorded by those calls.
  s.server.OnServed([&s](uint64_t conn) {
    if (s.recorded == s.claimed) return;
    s.mustCommit[conn] = s.recorded;
    s.claimed = s.recorded;
  });
  // A send is answered only once its message is stored. Replies of calls
  // that recorded nothing (polls) do not wait: a message they show that a
  // crash then loses was never confirmed to its sender either.
  s.server.HoldRepliesIf([&s](uint64_t conn) {
    auto it = s.mustCommit.find(conn);
    if (it == s.mustCommit.end() || it->second <= s.committed) return false;
    s.awaitingCommit.push_back({it->second, conn});
    return true;
  });
  return {};
}

Status ChatServer::OpenRedis() {
  Impl& s = *impl_;
  if (s.options.redis.empty()) return {};
  RedisOptions o;
  o.address = s.options.redis;
  o.prefix = s.options.redisKey;
  o.lease = s.options.redisLease;
  o.history = s.options.chat.history;
  o.keep = std::max(s.options.chat.history, s.options.chat.maxQueue);
  o.clock = [utc = s.options.utc] { return Stamp(utc); };
  SharedChat::Calls calls;
  calls.open = [&s](uint64_t id) { return s.server.IsOpen(id); };
  calls.finish = [&s](uint64_t id, const Status& result,
                      codec::ValueRef reply) {
    s.server.Complete(id, result, reply);
  };
  Result<std::unique_ptr<SharedChat>> shared = SharedChat::Open(
      std::move(o), s.room,
      [&s](std::function<void()> fn) { s.server.Post(std::move(fn)); }, s.log,
      std::move(calls));
  if (!shared.ok()) return shared.status();
  s.shared = std::move(shared).value();
  s.shared->AddMethods(s.methods);
  return {};
}

Status ChatServer::Listen() { return impl_->server.Listen(); }

std::string ChatServer::Address() const { return impl_->server.Address(); }

void ChatServer::StopOnSignals() {
  Impl& s = *impl_;
  s.server.StopOnSignals({SIGINT, SIGTERM}, [&s](int signal) {
    s.Log("stopping on signal " + std::to_string(signal));
  });
}

void ChatServer::ReloadTlsOnSighup() {
  Impl& s = *impl_;
  s.server.ReloadTlsOnSignal(SIGHUP, [&s](const Status& result) {
    s.Log(result.ok() ? "TLS certificate reloaded"
                      : "TLS reload failed, keeping the certificate in use: " +
                            result.text());
  });
}

Status ChatServer::Run() {
  if (impl_->shared) impl_->shared->Start();
  impl_->server.Run();
  return impl_->failure;
}

void ChatServer::Stop() { impl_->server.Stop(); }

ChatRoom& ChatServer::room() { return impl_->room; }

}  // namespace chatrpc::server
