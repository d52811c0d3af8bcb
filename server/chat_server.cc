#include "server/chat_server.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cassert>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "net/net.h"
#include "server/chat_service.h"
#include "server/shared_chat.h"
#include "server/store.h"

namespace server {

namespace {

// Calls of one connection served before the others get a turn.
constexpr int kCallsPerTurn = 16;
// Bytes taken from a socket per read; the buffer is shared by all
// connections, since the loop reads one socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Write buffers up to this size are kept for the next reply. Only small
// ones: a poll's reply under load is ~10 KiB, and keeping that between polls
// on each of thousands of connections costs far more memory than one
// allocation per reply costs time (measured with bench/load_tool).
constexpr std::size_t kKeptWriteBuffer = 1024;
// Pause after a failed accept (out of descriptors, say) before the next one,
// so that the loop does not spin on the same failure.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  return net::SockaddrText(ep.data(), static_cast<socklen_t>(ep.size()));
}

// The address grammar of the client, read for listening: an empty host
// takes every IPv4 address, and the port must be given.
bool SplitHostPort(std::string_view address, std::string* host,
                   std::string* port) {
  base::Result<net::HostPort> split = net::SplitHostPort(address);
  if (!split.ok() || split->port.empty()) return false;
  *host = split->host.empty() ? "0.0.0.0" : split->host;
  *port = split->port;
  return true;
}

}  // namespace

class Conn;

struct ChatServer::Impl {
  Impl(ServerOptions o, LogSink l)
      : options(std::move(o)),
        log(std::move(l)),
        room(
            options.chat, [utc = options.utc] { return Stamp(utc); }, log) {
    AddChatMethods(room, methods);
  }

  void Log(const std::string& line) const {
    if (log) log(line);
  }
  void Accept();
  void OnAccept(const asio::error_code& ec, tcp::socket socket);
  void StopNow();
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
  // Everything below is touched on the loop's thread only.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io};
  asio::steady_timer acceptRetry{io};
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t nextId = 1;
  bool stopping = false;
  std::array<char, kReadChunk> readBuffer;
  // With a store. The store's commits (a sync to disk each, milliseconds)
  // run on a thread of their own, so the loop goes on serving meanwhile; a
  // connection's replies to calls that recorded entries wait until those
  // are committed. Entries are counted from the start: recorded, then handed to
  // the store's thread, then committed.
  std::unique_ptr<Store> store;  // used by storeThread, or after it joined
  std::vector<chat::Message> unstored;  // recorded, not yet handed over
  uint64_t recorded = 0;
  uint64_t committed = 0;
  bool commitPosted = false;
  bool commitRunning = false;
  struct Waiting {
    uint64_t upTo;  // the entries that must be committed first
    std::shared_ptr<Conn> conn;
  };
  std::vector<Waiting> awaitingCommit;
  // Owned and joined here (at StopNow, or on destruction before store).
  std::optional<asio::thread_pool> storeThread;
  Status failure;  // what ended Run early
  // With Redis: the chat shared with other instances. Last, so that it goes
  // (and its threads stop) before the loop it posts to.
  std::unique_ptr<SharedChat> shared;
};

// clang-format off
// One accepted connection. Owned by the server's table while it is open and,
// while an operation is pending, by that operation's handler; it closes once.
//
// Its reading side is in one of four states and its writing side in one of
// three; at most one wait for readability and one write are pending at once.
//
//   Reading    what it waits for
//   kWaiting   the socket to be readable (a wait is pending)
//   kPaused    the pending write or commit: calls beyond this turn's share
//              wait, or the replies are over the backlog limit; or the
//              answer of a call that waits on the shared log (Redis only)
//   kEnded     the pending write or commit, if any: the peer has ended its
//              stream, so nothing more is read; what arrived is still served
//   kClosed    nothing: the socket is closed; late completions are ignored
//
//   Writing         what is pending
//   kIdle           nothing
//   kAwaitingCommit the store's commit of what the room recorded (with a
//                   store only); the replies are written after it
//   kWriting        one write
//
//   Event             kWaiting        kPaused   kEnded          kClosed
//   readable, bytes   serve, decide   -         -               ignored
//   readable, end     kEnded, serve   -         -               ignored
//   readable, error   close           -         -               ignored
//   written/committed serve, decide   same      serve; close    ignored
//                                               once all is out
//   write failed      close           close     close           ignored
//   idle limit        close           close     close           ignored
//
// "Decide" after serving: over the backlog limit or more calls waiting ->
// kPaused (serving at least one call always leaves a write or commit pending,
// whose completion is the connection's next turn, so other connections are
// served in between); otherwise kWaiting.
// clang-format on
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ChatServer::Impl& server, tcp::socket socket, uint64_t id)
      : server_(server),
        socket_(std::move(socket)),
        id_(id),
        session_(server.methods, id, server.options.session),
        idleTimer_(server.io) {
    session_.OnErrorReply(
        [this](const rpc::CallInfo& call, std::string_view error) {
          LogRefusal(call, error);
        });
  }

  void Start() {
    asio::error_code ec;
    // Reads are tried only once the socket is readable, so that a read never
    // blocks the loop and the read buffer can be shared.
    socket_.non_blocking(true, ec);
    if (ec) return Close("closed: " + ec.message());
    lastCall_ = std::chrono::steady_clock::now();
    WaitIdle();
    WaitReadable();
  }

  // Closes the socket and lets the connection's users go. why completes the
  // log line "connection N ..."; none: quiet, with the users left as they are
  // (the server is stopping).
  void Close(std::optional<std::string> why) {
    if (reading_ == Reading::kClosed) return;
    reading_ = Reading::kClosed;
    std::shared_ptr<Conn> self = shared_from_this();
    asio::error_code ec;
    socket_.close(ec);
    idleTimer_.cancel();
    if (why) {
      server_.Log("connection " + std::to_string(id_) + " " + *why);
      server_.room.Disconnect(id_);
    }
    server_.conns.erase(id_);
  }

  // Answers the call that waits on another system (the shared log), then
  // serves what is behind it.
  void Complete(const Status& result, codec::ValueRef reply) {
    if (reading_ == Reading::kClosed || !session_.Waiting()) return;
    if (Status s = session_.Complete(result, reply); !s.ok()) {
      return Close("dropped: " + s.text());
    }
    Pump();
  }
  bool Open() const { return reading_ != Reading::kClosed; }

  // The replies waiting for a commit may go now.
  void OnCommitted() {
    writing_ = Writing::kIdle;
    Pump();
  }

 private:
  enum class Reading { kWaiting, kPaused, kEnded, kClosed };
  enum class Writing { kIdle, kAwaitingCommit, kWriting };

  bool Backlogged() const {
    return session_.OutputSize() + outgoing_.size() >
           server_.options.maxPendingOutput;
  }

  // kWaiting always has its wait pending, so a second one is never started.
  void WaitReadable() {
    if (reading_ == Reading::kWaiting) return;
    reading_ = Reading::kWaiting;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                         self->OnReadable(ec);
                       });
  }

  void OnReadable(const asio::error_code& ec) {
    if (reading_ != Reading::kWaiting) return;
    if (ec) return Close("closed: " + ec.message());
    // Until the bytes are served, no wait is pending.
    reading_ = Reading::kPaused;
    asio::error_code rec;
    std::size_t n = socket_.read_some(asio::buffer(server_.readBuffer), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again ||
        rec == asio::error::interrupted) {
      return WaitReadable();
    }
    if (rec == asio::error::eof) {
      // Calls that arrived before the end are still answered.
      reading_ = Reading::kEnded;
      return Pump();
    }
    if (rec) return Close("closed: " + rec.message());
    session_.Feed(std::string_view(server_.readBuffer.data(), n));
    Pump();
  }

  // Serves what has arrived, writes the replies, and moves to the next
  // reading state (the table above).
  void Pump() {
    if (reading_ == Reading::kClosed) return;
    bool more = false;
    if (!Backlogged()) {
      const uint64_t recordedBefore = server_.recorded;
      base::Result<int> served = session_.ServeCalls(kCallsPerTurn);
      if (!served.ok()) return Close("dropped: " + served.status().text());
      if (server_.recorded != recordedBefore) mustCommit_ = server_.recorded;
      if (*served > 0) lastCall_ = std::chrono::steady_clock::now();
      more = *served == kCallsPerTurn && session_.HasCompleteCall();
    }
    Write();
    if (reading_ == Reading::kEnded) {
      if (writing_ == Writing::kIdle && session_.OutputSize() == 0 &&
          !session_.Waiting()) {
        Close("closed by peer");
      }
      return;
    }
    if (more || Backlogged()) {
      // Both leave replies behind, so a write (or a commit) is pending to
      // resume us.
      assert(writing_ != Writing::kIdle);
      reading_ = Reading::kPaused;
      return;
    }
    if (session_.Waiting()) {
      // Nothing more is read until the waiting call is answered; Complete
      // resumes.
      reading_ = Reading::kPaused;
      return;
    }
    WaitReadable();
  }

  void Write() {
    if (writing_ != Writing::kIdle || session_.OutputSize() == 0) return;
    // A send is answered only once its message is stored. Replies of calls
    // that recorded nothing (polls) do not wait: a message they show that a
    // crash then loses was never confirmed to its sender either.
    if (mustCommit_ > server_.committed) {
      writing_ = Writing::kAwaitingCommit;
      server_.awaitingCommit.push_back({mustCommit_, shared_from_this()});
      return;
    }
    session_.TakeOutput(&outgoing_);
    writing_ = Writing::kWriting;
    asio::async_write(
        socket_, asio::buffer(outgoing_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
          self->OnWritten(ec);
        });
  }

  void OnWritten(const asio::error_code& ec) {
    writing_ = Writing::kIdle;
    if (outgoing_.capacity() > kKeptWriteBuffer) {
      std::string().swap(outgoing_);
    } else {
      outgoing_.clear();
    }
    if (reading_ == Reading::kClosed) return;
    if (ec) return Close("closed: " + ec.message());
    Pump();
  }

  // The idle limit, checked when it could first have passed since the last
  // completed call; a call meanwhile only moves the next check, so serving a
  // call costs no timer operation. It holds for every reading state: a peer
  // that stalls in the middle of a call, or stops reading its replies, ends
  // up here too.
  void WaitIdle() {
    const std::chrono::seconds limit = server_.options.idleTimeout;
    if (limit.count() == 0) return;
    idleTimer_.expires_at(lastCall_ + limit);
    idleTimer_.async_wait(
        [self = shared_from_this(), limit](const asio::error_code& ec) {
          if (ec || self->reading_ == Reading::kClosed) return;
          if (std::chrono::steady_clock::now() - self->lastCall_ >= limit) {
            return self->Close("closed: no call completed in " +
                               std::to_string(limit.count()) + " s");
          }
          self->WaitIdle();
        });
  }

  // A flood of bad calls must not become a flood of log lines: the first few
  // are logged, the rest only counted.
  void LogRefusal(const rpc::CallInfo& call, std::string_view error) {
    const int max = server_.options.maxLoggedRefusals;
    if (refusals_ < max) {
      server_.Log("connection " + std::to_string(id_) + ": " +
                  Printable(call.method) + " refused: " + Printable(error));
    } else if (refusals_ == max) {
      server_.Log("connection " + std::to_string(id_) +
                  ": further refusals are not logged");
    }
    ++refusals_;
  }

  ChatServer::Impl& server_;
  tcp::socket socket_;
  const uint64_t id_;
  rpc::ServerSession session_;
  std::string outgoing_;                // the bytes of the write in flight
  Reading reading_ = Reading::kPaused;  // Start moves it to kWaiting
  Writing writing_ = Writing::kIdle;
  int refusals_ = 0;
  // The replies gathered tell of entries recorded up to here (a send's
  // message, a join's notice); they wait until these are committed.
  uint64_t mustCommit_ = 0;
  asio::steady_timer idleTimer_;
  std::chrono::steady_clock::time_point lastCall_;
};

void ChatServer::Impl::Accept() {
  acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
    OnAccept(ec, std::move(s));
  });
}

void ChatServer::Impl::OnAccept(const asio::error_code& ec,
                                tcp::socket socket) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    Log("accept failed: " + ec.message());
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](const asio::error_code& wec) {
      if (!wec && !stopping) Accept();
    });
    return;
  }
  asio::error_code pec;
  tcp::endpoint remote = socket.remote_endpoint(pec);
  std::string peer = pec ? std::string("unknown peer") : EndpointText(remote);
  if (conns.size() >= options.maxConnections) {
    Log("connection from " + peer + " refused: too many connections (" +
        std::to_string(options.maxConnections) + ")");
    socket.close(pec);
    return Accept();
  }
  // The client's socket options: replies are small and a client waits for
  // each, so no-delay sends them at once; keep-alive finds a peer that
  // vanished (a laptop asleep, a killed VM) within about 2.5 minutes even
  // when the idle limit is off.
  net::ConfigureSocket(socket.native_handle());
  const uint64_t id = nextId++;
  auto conn = std::make_shared<Conn>(*this, std::move(socket), id);
  conns.emplace(id, conn);
  Log("connection " + std::to_string(id) + " from " + peer);
  conn->Start();
  Accept();
}

void ChatServer::Impl::ScheduleCommit() {
  if (commitPosted || commitRunning || stopping) return;
  commitPosted = true;
  asio::post(io, [this] { StartCommit(); });
}

void ChatServer::Impl::StartCommit() {
  commitPosted = false;
  if (commitRunning || stopping || unstored.empty()) return;
  commitRunning = true;
  auto batch = std::make_shared<std::vector<chat::Message>>();
  batch->swap(unstored);
  asio::post(*storeThread, [this, batch, upTo = recorded] {
    Status s = store->Append(*batch);
    asio::post(io, [this, s, upTo] { Committed(s, upTo); });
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
    return StopNow();
  }
  committed = upTo;
  std::vector<std::shared_ptr<Conn>> ready;
  std::erase_if(awaitingCommit, [&](Waiting& w) {
    if (w.upTo > committed) return false;
    ready.push_back(std::move(w.conn));
    return true;
  });
  for (const std::shared_ptr<Conn>& conn : ready) {
    conn->OnCommitted();  // may queue it again
  }
  if (!unstored.empty()) ScheduleCommit();
}

void ChatServer::Impl::StopNow() {
  if (stopping) return;
  stopping = true;
  asio::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  acceptRetry.cancel();
  std::vector<std::shared_ptr<Conn>> open;
  open.reserve(conns.size());
  for (auto& [id, conn] : conns) open.push_back(conn);
  // The stored history says who was there when the service stopped.
  if ((store || shared) && failure.ok()) {
    for (auto& [id, conn] : conns) room.Disconnect(id);
  }
  for (auto& conn : open) conn->Close(std::nullopt);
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
  calls.open = [&s](uint64_t id) {
    auto it = s.conns.find(id);
    return it != s.conns.end() && it->second->Open();
  };
  calls.finish = [&s](uint64_t id, const Status& result,
                      codec::ValueRef reply) {
    auto it = s.conns.find(id);
    if (it == s.conns.end()) return;
    std::shared_ptr<Conn> conn = it->second;
    conn->Complete(result, reply);
  };
  Result<std::unique_ptr<SharedChat>> shared = SharedChat::Open(
      std::move(o), s.room,
      [&s](std::function<void()> fn) { asio::post(s.io, std::move(fn)); },
      s.log, std::move(calls));
  if (!shared.ok()) return shared.status();
  s.shared = std::move(shared).value();
  s.shared->AddMethods(s.methods);
  return {};
}

Status ChatServer::Listen() {
  Impl& s = *impl_;
  const std::string where = "listen tcp " + s.options.listen + ": ";
  std::string host, port;
  if (!SplitHostPort(s.options.listen, &host, &port)) {
    return Status::Error(where + "want host:port, [ipv6]:port or :port");
  }
  asio::error_code ec;
  tcp::resolver resolver(s.io);
  tcp::resolver::results_type found =
      resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec) return Status::Error(where + ec.message());
  if (found.empty()) return Status::Error(where + "no address");
  const tcp::endpoint endpoint = found.begin()->endpoint();
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code closeEc;
    s.acceptor.close(closeEc);
    return Status::Error(where + ec.message());
  }
  return {};
}

std::string ChatServer::Address() const {
  asio::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

void ChatServer::StopOnSignals() {
  Impl& s = *impl_;
  asio::error_code ec;
  s.signals.add(SIGINT, ec);
  s.signals.add(SIGTERM, ec);
  s.signals.async_wait([&s](const asio::error_code& wec, int signal) {
    if (wec) return;
    s.Log("stopping on signal " + std::to_string(signal));
    s.StopNow();
  });
}

Status ChatServer::Run() {
  if (impl_->shared) impl_->shared->Start();
  impl_->Accept();
  impl_->io.run();
  return impl_->failure;
}

void ChatServer::Stop() {
  Impl& s = *impl_;
  asio::post(s.io, [&s] { s.StopNow(); });
}

ChatRoom& ChatServer::room() { return impl_->room; }

}  // namespace server
