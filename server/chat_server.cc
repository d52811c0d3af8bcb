#include "server/chat_server.h"

#include <array>
#include <asio.hpp>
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

namespace server {

namespace {

// Calls of one connection served before the others get a turn.
constexpr int kCallsPerTurn = 16;
// Bytes taken from a socket per read; the buffer is shared by all
// connections, since the loop reads one socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Write buffers up to this size are kept for the next reply.
constexpr std::size_t kKeptWriteBuffer = 16 * 1024;
// Pause after a failed accept (out of descriptors, say) before the next one,
// so that the loop does not spin on the same failure.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  return net::SockaddrText(ep.data(), static_cast<socklen_t>(ep.size()));
}

// The time a message is stamped with. The service's local offset is taken
// once here and travels as a fixed offset: the bytes on the wire are the same
// as for the local zone, and encoding does not look up the zone rules again
// for every copy of the message that goes out.
codec::Time Stamp(bool utc) {
  codec::Time now = codec::Time::NowUtc();
  if (utc) return now;
  return codec::Time::Fixed(
      now.seconds, now.nanos,
      static_cast<int32_t>(codec::LocalOffsetAt(now.seconds)));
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
};

// One accepted connection. Owned by the server's table while it is open and,
// while an operation is pending, by that operation's handler; it closes once.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(ChatServer::Impl& server, tcp::socket socket, uint64_t id)
      : server_(server),
        socket_(std::move(socket)),
        id_(id),
        session_(server.methods, id, server.options.session) {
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
    WaitReadable();
  }

  // Closes the socket and lets the connection's users go. why completes the
  // log line "connection N ..."; none: quiet, with the users left as they are
  // (the server is stopping).
  void Close(std::optional<std::string> why) {
    if (closed_) return;
    closed_ = true;
    std::shared_ptr<Conn> self = shared_from_this();
    asio::error_code ec;
    socket_.close(ec);
    if (why) {
      server_.Log("connection " + std::to_string(id_) + " " + *why);
      server_.room.Disconnect(id_);
    }
    server_.conns.erase(id_);
  }

 private:
  bool Backlogged() const {
    return session_.OutputSize() + writing_.size() >
           server_.options.maxPendingOutput;
  }

  void WaitReadable() {
    if (reading_ || closed_) return;
    reading_ = true;
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                         self->OnReadable(ec);
                       });
  }

  void OnReadable(const asio::error_code& ec) {
    reading_ = false;
    if (closed_) return;
    if (ec) return Close("closed: " + ec.message());
    asio::error_code rec;
    std::size_t n = socket_.read_some(asio::buffer(server_.readBuffer), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again ||
        rec == asio::error::interrupted) {
      return WaitReadable();
    }
    if (rec == asio::error::eof) {
      // Calls that arrived before the end are still answered.
      peerDone_ = true;
      return Pump();
    }
    if (rec) return Close("closed: " + rec.message());
    session_.Feed(std::string_view(server_.readBuffer.data(), n));
    Pump();
  }

  // Serves what has arrived, writes the replies, and decides what to wait
  // for next: a turn of its own, the write, or more bytes.
  void Pump() {
    if (closed_) return;
    bool more = false;
    if (!Backlogged()) {
      base::Result<int> served = session_.ServeCalls(kCallsPerTurn);
      if (!served.ok()) return Close("dropped: " + served.status().text());
      more = *served == kCallsPerTurn && session_.HasCompleteCall();
    }
    Write();
    if (Backlogged()) return;  // OnWritten pumps again
    if (more) {
      if (!turnQueued_) {
        turnQueued_ = true;
        asio::post(server_.io, [self = shared_from_this()] {
          self->turnQueued_ = false;
          self->Pump();
        });
      }
      return;
    }
    if (peerDone_) {
      if (!writingNow_ && session_.OutputSize() == 0) Close("closed by peer");
      return;
    }
    WaitReadable();
  }

  void Write() {
    if (writingNow_ || closed_ || session_.OutputSize() == 0) return;
    session_.TakeOutput(&writing_);
    writingNow_ = true;
    asio::async_write(
        socket_, asio::buffer(writing_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
          self->OnWritten(ec);
        });
  }

  void OnWritten(const asio::error_code& ec) {
    writingNow_ = false;
    // A large reply (a long history) is rare; its buffer is not kept for the
    // connection's life. Small ones are reused.
    if (writing_.capacity() > kKeptWriteBuffer) {
      std::string().swap(writing_);
    } else {
      writing_.clear();
    }
    if (closed_) return;
    if (ec) return Close("closed: " + ec.message());
    Pump();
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
  std::string writing_;  // the bytes of the write in flight
  bool reading_ = false;
  bool writingNow_ = false;
  bool turnQueued_ = false;
  bool peerDone_ = false;
  bool closed_ = false;
  int refusals_ = 0;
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
  // Replies are small and a client waits for each: send them at once.
  socket.set_option(tcp::no_delay(true), pec);
  const uint64_t id = nextId++;
  auto conn = std::make_shared<Conn>(*this, std::move(socket), id);
  conns.emplace(id, conn);
  Log("connection " + std::to_string(id) + " from " + peer);
  conn->Start();
  Accept();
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
  for (auto& conn : open) conn->Close(std::nullopt);
}

ChatServer::ChatServer(ServerOptions options, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(log))) {}

ChatServer::~ChatServer() = default;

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

void ChatServer::Run() {
  impl_->Accept();
  impl_->io.run();
}

void ChatServer::Stop() {
  Impl& s = *impl_;
  asio::post(s.io, [&s] { s.StopNow(); });
}

ChatRoom& ChatServer::room() { return impl_->room; }

}  // namespace server
