#include "server/chat_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <unordered_map>
#include <utility>

#include "codec/codec.h"
#include "rpc/server.h"
#include "server/accounts.h"
#include "server/chat_home.h"
#include "server/chat_service.h"
#include "server/memory_chat.h"
#include "server/shared_chat.h"
#include "server/stored_chat.h"

namespace chatrpc::server {

namespace {

// Whether a bound address ("127.0.0.1:8080", "[::1]:8080", numeric as the
// listener gives it) is reachable from this machine only.
bool IsLoopback(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  }
  return host.starts_with("127.") || host == "::1" ||
         host.starts_with("::ffff:127.");
}

}  // namespace

// Refusal lines: at most this many a second over the whole service, and a
// minute from one address, each with bursts of as many.
constexpr double kRefusalLinesPerSecond = 20;
constexpr double kRefusalLinesPerAddressMinute = 20;
// Addresses whose refusal lines are counted; beyond, all are forgotten.
constexpr std::size_t kRefusalAddresses = 4096;

// A bucket of log lines, refilled at a fixed rate up to its burst.
struct LineBudget {
  double lines = 0;
  std::chrono::steady_clock::time_point refilled{};
  // Takes one line if there is one.
  bool Take(double perSecond, double burst) {
    const auto now = std::chrono::steady_clock::now();
    if (refilled == std::chrono::steady_clock::time_point{}) {
      lines = burst;
    } else {
      const std::chrono::duration<double> since = now - refilled;
      lines = std::min(burst, lines + since.count() * perSecond);
    }
    refilled = now;
    if (lines < 1) return false;
    lines -= 1;
    return true;
  }
};

struct ChatServer::Impl {
  Impl(ChatOptions o, LogSink l)
      : options(std::move(o)),
        log(std::move(l)),
        room(
            options.chat, [utc = options.utc] { return Stamp(utc); }, log),
        server(methods, options),
        home(std::make_unique<MemoryChat>()) {
    AddChatMethods(room, methods);
    methods.OnReply([this](const rpc::CallInfo& call, std::string_view error) {
      metrics.CallAnswered(call.method, error, SecondsSince(call.received));
    });
    server.OnLog([this](std::string_view line) {
      metrics.TransportLine(line);
      if (log) log(line);
    });
    server.OnOpened([this](uint64_t id, std::string_view peer) {
      metrics.ConnectionOpened();
      hostOf[id] = std::string(peer.substr(0, peer.rfind(':')));
      if (accounts) accounts->Opened(id, peer);
    });
    server.OnErrorReply(
        [this](const rpc::CallInfo& call, std::string_view error) {
          LogRefusal(call, error);
        });
    server.OnClosed(
        [this](uint64_t id, std::string_view why) { OnClosed(id, why); });
    server.OnStop([this] {
      stopped = true;
      home->Stop();
    });
  }

  void Log(const std::string& line) const {
    if (log) log(line);
  }
  // A flood of bad calls must not become a flood of log lines: the first few
  // of each connection are logged, the rest only counted.
  void LogRefusal(const rpc::CallInfo& call, std::string_view error);
  // The connection's users leave with the "disconnected" notice, except when
  // the service stops and the chat ends with it (or can no longer be kept).
  void OnClosed(uint64_t id, std::string_view why);

  const ChatOptions options;
  const LogSink log;
  ChatMetrics metrics;               // before everything that counts into it
  std::atomic<bool> stopped{false};  // Stop has begun: no more listening
  ChatRoom room;
  rpc::Methods methods;
  rpc::Server server;
  std::unordered_map<uint64_t, int> refusals;        // per open connection
  std::unordered_map<uint64_t, std::string> hostOf;  // per open connection
  LineBudget refusalLines;
  std::unordered_map<std::string, LineBudget> refusalLinesFrom;
  // Null without --accounts. After server, which its checks post to.
  std::unique_ptr<Accounts> accounts;
  // Where the chat lives. Last, so that it goes (and its threads stop)
  // before the loop it posts to.
  std::unique_ptr<ChatHome> home;
};

void ChatServer::Impl::LogRefusal(const rpc::CallInfo& call,
                                  std::string_view error) {
  const int max = options.maxLoggedRefusals;
  int& refused = refusals[call.connection];
  if (refused <= max) {
    if (refusalLinesFrom.size() > kRefusalAddresses) refusalLinesFrom.clear();
    LineBudget& from = refusalLinesFrom[hostOf[call.connection]];
    // A line the budgets cannot pay for is not logged; the call is still
    // counted, so the connection's own cap holds.
    if (!from.Take(kRefusalLinesPerAddressMinute / 60,
                   kRefusalLinesPerAddressMinute) ||
        !refusalLines.Take(kRefusalLinesPerSecond, kRefusalLinesPerSecond)) {
      ++refused;
      return;
    }
  }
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
  hostOf.erase(id);
  if (accounts) accounts->Closed(id);
  metrics.ConnectionClosed(why);
  const bool stopping = why == rpc::kServerStopping;
  // The kept history says who was there when the service stopped.
  if (!stopping || (home->Outlives() && home->failure().ok())) {
    room.Disconnect(id);
  }
  home->Closed(id, stopping);
}

ChatServer::ChatServer(ChatOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

ChatServer::~ChatServer() = default;

Status ChatServer::OpenStore() {
  Impl& s = *impl_;
  if (s.options.store.empty()) return {};
  Result<std::unique_ptr<StoredChat>> stored =
      StoredChat::Open(s.options.store, s.options.chat.history,
                       s.options.retain, s.room, s.server, s.log, s.metrics);
  if (!stored.ok()) return stored.status();
  s.home = std::move(stored).value();
  return {};
}

Status ChatServer::OpenRedis() {
  Impl& s = *impl_;
  if (s.options.redis.empty()) return {};
  RedisOptions o;
  o.address = s.options.redis;
  o.prefix = s.options.redisKey;
  o.user = s.options.redisUser;
  o.password = s.options.redisPassword;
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
  (*shared)->AddMethods(s.methods);
  (*shared)->AddMetrics(s.metrics.registry());
  s.home = std::move(shared).value();
  return {};
}

Status ChatServer::OpenAccounts() {
  Impl& s = *impl_;
  if (s.options.accounts.empty()) return {};
  Result<std::unique_ptr<Accounts>> accounts =
      Accounts::Open(s.options.accounts, s.server, s.log);
  if (!accounts.ok()) return accounts.status();
  s.accounts = std::move(accounts).value();
  s.accounts->AddMethods(s.methods);
  s.room.Admission(
      [a = s.accounts.get()](uint64_t connection, std::string_view user) {
        return a->MayJoin(connection, user);
      });
  return {};
}

Status ChatServer::Listen() {
  Impl& s = *impl_;
  if (Status l = s.server.Listen(); !l.ok()) return l;
  if (s.accounts && !s.options.tls.enabled() &&
      !IsLoopback(s.server.Address())) {
    return Status::Error(std::string(kAccountsInClear));
  }
  return {};
}

std::string ChatServer::Address() const { return impl_->server.Address(); }

void ChatServer::StopOnSignals() {
  Impl& s = *impl_;
  s.server.StopOnSignals({SIGINT, SIGTERM}, [&s](int signal) {
    s.stopped = true;
    s.Log("stopping on signal " + std::to_string(signal));
  });
}

void ChatServer::ReloadOnSighup() {
  Impl& s = *impl_;
  // The transport's reload runs the hook even when it serves no TLS.
  s.server.ReloadTlsOnSignal(SIGHUP, [&s](const Status& result) {
    if (s.options.tls.enabled()) {
      s.Log(result.ok()
                ? "TLS certificate reloaded"
                : "TLS reload failed, keeping the certificate in use: " +
                      result.text());
    }
    if (s.accounts) s.accounts->Reload();
  });
}

Status ChatServer::Run() {
  impl_->home->Start();
  impl_->server.Run();
  return impl_->home->failure();
}

void ChatServer::Stop() {
  // Healthy no more from here: the listener closes, though replies still go
  // out for a moment.
  impl_->stopped = true;
  impl_->server.Stop();
}

void ChatServer::Post(std::function<void()> fn) {
  impl_->server.Post(std::move(fn));
}

ChatRoom& ChatServer::room() { return impl_->room; }

ChatMetrics& ChatServer::metrics() { return impl_->metrics; }

Status ChatServer::Health() {
  Impl& s = *impl_;
  if (s.stopped) return Status::Error("stopping");
  // The loop answers (and so accepts) when it runs what is posted to it.
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  s.server.Post([answered] { answered->set_value(); });
  if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
    return Status::Error("event loop not answering");
  }
  return s.home->Health();
}

}  // namespace chatrpc::server
