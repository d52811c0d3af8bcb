#include "rpc/server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <asio.hpp>
#include <asio/ssl/context.hpp>
#include <cassert>
#include <cerrno>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "net/net.h"
#include "rpc/internal/expiry_queue.h"
#include "rpc/internal/ssl_error.h"
#include "rpc/internal/tls_server.h"

namespace chatrpc::rpc {

namespace {

// Calls of one connection served before the others get a turn.
constexpr int kCallsPerTurn = 16;
// Bytes taken from a socket per read; the buffer is shared by all
// connections, since the loop reads one socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Pause after a failed accept (out of descriptors, say) before the next one,
// so that the loop does not spin on the same failure.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Failed handshakes from one address are logged at most this often, and
// this many addresses are remembered for it.
constexpr auto kHandshakeLogInterval = std::chrono::minutes(1);
constexpr std::size_t kHandshakeLogAddresses = 4096;

using asio::ip::tcp;

std::string EndpointText(const tcp::endpoint& ep) {
  return net::SockaddrText(ep.data(), static_cast<socklen_t>(ep.size()));
}

// The address grammar of the client, read for listening: an empty host
// takes every IPv4 address, and the port must be given and fit 16 bits.
bool SplitListenAddress(std::string_view address, std::string* host,
                        std::string* port) {
  base::Result<net::ListenAddress> parsed = net::ParseListenAddress(address);
  if (!parsed.ok()) return false;
  *host = parsed->host.empty() ? "0.0.0.0" : parsed->host;
  *port = std::to_string(parsed->port);
  return true;
}

}  // namespace

struct Server::Impl {
  class Conn;  // one connection, below

  Impl(const Methods& m, ServerOptions o) : methods(m), options(std::move(o)) {}

  void Log(const std::string& line) const {
    if (log) log(line);
  }
  Conn* Find(uint64_t id) const;
  // Logs line unless a failed handshake from host was logged within the
  // last kHandshakeLogInterval.
  void LogHandshakeFailure(const std::string& host, const std::string& line);
  // A connection that closed without sending a byte (a port probe, a health
  // check): one line a minute for all of them, with the count since the last.
  void LogQuietClose(const std::string& peer);
  // When a line about each address was last logged.
  using LastLogged =
      std::unordered_map<std::string, std::chrono::steady_clock::time_point>;
  // Logs line unless one about host went to logged within the last minute.
  void LogPerAddress(LastLogged& logged, const std::string& host,
                     const std::string& line);
  Status ReloadTls();
  // Waits for the next reload signal; re-arms itself after each.
  void WaitReload();
  void Accept();
  void OnAccept(const asio::error_code& ec, tcp::socket socket);
  // Stop: nothing more is accepted, read or served; the replies on their
  // way (written, held or answered later) get up to options.stopGrace to
  // go out, then StopNow.
  void BeginStop();
  // One connection counted by BeginStop has sent all it owed, or closed.
  void Flushed();
  // Closes every connection now, dropping what it has not written.
  void StopNow();
  void StopListening();
  // A connection's idle or handshake limit passed.
  static void Expired(internal::ExpiryQueue::Entry& entry);

  const Methods& methods;
  const ServerOptions options;
  std::function<void(std::string_view)> log;
  std::function<void(uint64_t, std::string_view)> onOpened;
  std::function<void(uint64_t, std::string_view)> onClosed;
  std::function<void(const CallInfo&, std::string_view)> onErrorReply;
  std::function<void(uint64_t)> onServed;
  std::function<bool(uint64_t)> holdReplies;
  std::function<void()> onStop;
  // Everything below is touched on the loop's thread only.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::signal_set signals{io};
  asio::steady_timer acceptRetry{io};
  asio::signal_set reloadSignals{io};
  std::function<void(const Status&)> reloadAfter;
  // New connections speak TLS with this context; null: clear text. Replaced
  // by ReloadTls; each connection keeps the one it began with.
  std::shared_ptr<asio::ssl::context> tls;
  LastLogged handshakeLogged;
  LastLogged refusedLogged;  // refused for too many from the address
  // Open connections per address (host_ of each Conn).
  std::unordered_map<std::string, std::size_t> fromAddress;
  std::optional<std::chrono::steady_clock::time_point> quietLogged;
  uint64_t quietUnlogged = 0;  // quiet closes since the last such line
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  uint64_t nextId = 1;
  bool stopping = false;  // Stop began: nothing more is accepted or read
  bool closed = false;    // StopNow has closed every connection
  // Connections that still owe replies while stopping, and the limit of
  // the wait for them.
  std::size_t unflushed = 0;
  asio::steady_timer grace{io};
  // Open connections by their last completed call, and TLS connections in
  // their handshake by their start: one timer for each limit, not one per
  // connection.
  internal::ExpiryQueue idle{io, options.idleTimeout, &Expired};
  internal::ExpiryQueue handshakes{io, options.tls.handshakeTimeout, &Expired};
  std::array<char, kReadChunk> readBuffer;
  // Started by Start, joined by Wait or the destructor.
  std::thread thread;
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
//   kPaused    the pending write or held replies: calls beyond this turn's
//              share wait, the replies are over the backlog limit, or they
//              are held; or the answer of a call answered later (Complete)
//   kEnded     the pending write or held replies, if any: the peer has ended
//              its stream, so nothing more is read; what arrived is served
//   kClosed    nothing: the socket is closed; late completions are ignored
//
//   Writing    what is pending
//   kIdle      nothing
//   kHeld      ReleaseReplies: the service holds the replies (HoldRepliesIf)
//   kWriting   one write
//
//   Event             kWaiting        kPaused   kEnded          kClosed
//   readable, bytes   serve, decide   -         -               ignored
//   readable, end     kEnded, serve   -         -               ignored
//   readable, error   close           -         -               ignored
//   written/released  serve, decide   same      serve; close    ignored
//                                               once all is out
//   write failed      close           close     close           ignored
//   idle limit        close           close     close           ignored
//
// "Decide" after serving: over the backlog limit, replies held or more
// calls waiting -> kPaused (serving at least one call always leaves a write
// or held replies pending, whose end is the connection's next turn, so other
// connections are served in between); otherwise kWaiting.
//
// Once the server stops (Stop), a readable socket is no longer read and
// nothing more is served: events only write what was served, until the
// server closes every connection.
// clang-format on
//
// Over TLS the connection first waits for its handshake (kPaused, in the
// server's handshake queue); only a finished handshake opens it: OnOpened,
// then kWaiting as above. Reads decrypt into the shared buffer as clear ones
// read into it; bytes OpenSSL already holds are taken on the loop's next turn
// rather than after a wait. A failed or late handshake is one rate-limited
// log line, and the service never hears of the connection.
//
// What an open, idle clear-text connection holds. Measured: the heap in use
// (glibc's malloc_stats, called from a debugger in the middle of a
// bench/load_tool run of 10,000 users polling every 500 ms) is 26.2 MB, the
// chat room's entries for its users and its history included: about
// 2.6 KiB per user (30.2 MB with a timer and a pending wait for each
// connection).
// By the objects' layouts (x86-64, before the allocator's own overhead):
//   this object and its control block: socket, session, its place in the
//     idle queue and the 64-byte inbox of the pending read              ~790 B
//   the event library: the pending read and the socket's state in the
//     reactor                                                           ~450 B
//   the decoder's state                                                ~300 B
//   the peer's types and the plans that match them to ours: a 16-byte
//     slot per described id and a 24-byte slot per plan, in two flat
//     tables; the descriptions and plans themselves are pooled, one copy
//     for all the connections that received equal ones                ~0.3 KiB
//   the encoder's state and the types it has described (16 B each);
//     no message room while idle                                      ~0.25 KiB
//   the session's ids the peer has described, a flat table of 4-byte
//     slots                                                              ~50 B
//   no read buffer beyond the inbox (the loop's one is shared), no input
//     or output buffer between calls (both are given back once empty, with
//     the room a large reply grew), and no timer: the idle and handshake
//     limits are one timer each for all connections (ExpiryQueue)
// A TLS connection adds OpenSSL's connection object, its handshake state
// and, while a record is being read or written, its record buffers (about
// 14 KiB more, measured with bench/load_tool).
class Server::Impl::Conn : public std::enable_shared_from_this<Conn>,
                           public internal::ExpiryQueue::Entry {
 public:
  Conn(Server::Impl& server, tcp::socket socket, uint64_t id, std::string peer,
       std::string host)
      : server_(server),
        socket_(std::move(socket)),
        id_(id),
        peer_(std::move(peer)),
        host_(std::move(host)),
        session_(server.methods, id, server.options.session) {
    if (server_.onErrorReply) session_.OnErrorReply(server_.onErrorReply);
  }

  void Start() {
    asio::error_code ec;
    // Reads are tried only once the socket is readable, so that a read never
    // blocks the loop and the read buffer can be shared.
    socket_.non_blocking(true, ec);
    if (ec) return Close("closed: " + ec.message());
    if (server_.tls) return Handshake();
    Open();
  }

  // Closes the socket and tells the service. why completes the log line
  // "connection N ..."; kServerStopping is not logged. A connection that was
  // never opened (its handshake did not finish) is closed silently.
  void Close(std::string_view why) {
    if (reading_ == Reading::kClosed) return;
    reading_ = Reading::kClosed;
    std::shared_ptr<Conn> self = shared_from_this();
    asio::error_code ec;
    socket_.close(ec);
    internal::ExpiryQueue::Remove(*this);
    if (opened_ && !announced_ && why == "closed by peer") {
      server_.LogQuietClose(peer_);
    } else if (opened_ && why != kServerStopping) {
      Announce();
      server_.Log("connection " + std::to_string(id_) + " " + std::string(why));
    }
    if (opened_ && server_.onClosed) server_.onClosed(id_, why);
    if (auto it = server_.fromAddress.find(host_);
        it != server_.fromAddress.end() && --it->second == 0) {
      server_.fromAddress.erase(it);
    }
    server_.conns.erase(id_);
    if (std::exchange(flushing_, false)) server_.Flushed();
  }

  // The server stops: from here on nothing is read or served, and what was
  // served goes out. Returns whether replies are still owed (being written,
  // held, or a call waits for its answer); Flushed is called once they are
  // out or the connection closes.
  bool Drain() {
    if (reading_ == Reading::kClosed) return false;
    Write();
    flushing_ = reading_ != Reading::kClosed && Owes();
    return flushing_;
  }

  void Complete(const Status& result, codec::ValueRef reply) {
    if (reading_ == Reading::kClosed || !session_.Waiting()) return;
    if (Status s = session_.Complete(result, reply); !s.ok()) {
      return Close("dropped: " + s.text());
    }
    Pump();
  }

  void Release() {
    if (writing_ != Writing::kHeld) return;
    writing_ = Writing::kIdle;
    Pump();
  }

  // The idle limit passed with no call completed, or the handshake's limit
  // before it finished. Either holds in every reading state: a peer that
  // stalls in the middle of a call, or stops reading its replies, ends up
  // here too.
  void Expired() {
    if (!opened_) {
      return HandshakeFailed(
          "not finished in " +
          std::to_string(server_.options.tls.handshakeTimeout.count()) + " ms");
    }
    Close("closed: no call completed in " +
          std::to_string(server_.options.idleTimeout.count()) + " s");
  }

 private:
  enum class Reading { kWaiting, kPaused, kEnded, kClosed };
  enum class Writing { kIdle, kHeld, kWriting };

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The connection is the service's from here: logged, announced, served.
  // Its "from" line waits for the first byte, so that probes that connect
  // and close do not fill the log (LogQuietClose).
  void Open() {
    opened_ = true;
    if (server_.onOpened) server_.onOpened(id_, peer_);
    // The hook may have stopped the server.
    if (reading_ == Reading::kClosed) return;
    RestartIdleClock();
    WaitReadable();
  }

  // OpenSSL works on the socket itself, driven by the same readiness waits
  // as clear text: no stream object with buffers of its own, and the
  // record buffers are released while the connection is idle, so an idle
  // TLS connection costs little more than a clear one.
  void Handshake() {
    tlsContext_ = server_.tls;
    ssl_.reset(SSL_new(tlsContext_->native_handle()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), socket_.native_handle()) != 1) {
      ERR_clear_error();
      return HandshakeFailed("failed: cannot start TLS");
    }
    SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE);
    SSL_set_accept_state(ssl_.get());
    server_.handshakes.Start(*this);
    ContinueHandshake();
  }

  void ContinueHandshake() {
    if (reading_ == Reading::kClosed) return;
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_.get());
    if (r == 1) {
      internal::ExpiryQueue::Remove(*this);
      return Open();
    }
    const int sysErrno = errno;
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      socket_.async_wait(
          err == SSL_ERROR_WANT_READ ? tcp::socket::wait_read
                                     : tcp::socket::wait_write,
          [self = shared_from_this()](const asio::error_code& ec) {
            if (self->reading_ == Reading::kClosed) return;
            if (ec) return self->HandshakeFailed("failed: " + ec.message());
            self->ContinueHandshake();
          });
      return;
    }
    HandshakeFailed("failed: " + internal::SslFailureText(
                                     err, sysErrno, internal::kHandshakeCut));
  }

  void HandshakeFailed(const std::string& why) {
    server_.LogHandshakeFailure(host_,
                                "TLS handshake from " + peer_ + " " + why);
    Close(why);
  }

  // The idle limit counts from now (zero: there is none).
  void RestartIdleClock() {
    if (server_.options.idleTimeout.count() > 0) server_.idle.Start(*this);
  }

  // Replies waiting for the peer, the write in flight included.
  std::size_t PendingOutput() const {
    return session_.OutputSize() + outgoing_.size();
  }

  bool Owes() const {
    return writing_ != Writing::kIdle || session_.OutputSize() > 0 ||
           session_.Waiting();
  }

  // While stopping: writes what was served (or was held, or answered late)
  // and serves nothing more.
  void Flush() {
    Write();
    if (reading_ != Reading::kClosed && flushing_ && !Owes()) {
      flushing_ = false;
      server_.Flushed();
    }
  }

  bool Backlogged() const {
    return PendingOutput() >= server_.options.maxPendingOutput;
  }

  // kWaiting always has its wait pending, so a second one is never started.
  void WaitReadable() {
    if (reading_ == Reading::kWaiting) return;
    reading_ = Reading::kWaiting;
    // Decrypted bytes OpenSSL holds already will not make the socket
    // readable: they are taken on the loop's next turn.
    if (ssl_ && SSL_has_pending(ssl_.get()) == 1) {
      asio::post(server_.io, [self = shared_from_this()] {
        self->OnReadable(asio::error_code());
      });
      return;
    }
    if (ssl_) {
      socket_.async_wait(
          tcp::socket::wait_read,
          [self = shared_from_this()](const asio::error_code& ec) {
            self->OnReadable(ec);
          });
      return;
    }
    // Clear text is read by the wait itself, into the connection's small
    // buffer: the event library tries a read at once and otherwise waits
    // without touching the socket's readiness registration, where a bare
    // wait for readability re-registers it (one epoll_ctl per call, measured
    // with perf). The read may finish after other connections have run, so
    // it cannot use the shared buffer.
    socket_.async_read_some(
        asio::buffer(inbox_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
          self->OnInbox(ec, n);
        });
  }

  void OnInbox(const asio::error_code& ec, std::size_t n) {
    if (reading_ != Reading::kWaiting) return;
    reading_ = Reading::kPaused;
    // Stopping: what arrives now is never served.
    if (server_.stopping) return;
    if (ec || n < inbox_.size()) return Received(ec, inbox_.data(), n);
    // A full small buffer: the rest of what arrived is read into the shared
    // one, and served with it.
    Announce();
    session_.Feed(std::string_view(inbox_.data(), n));
    asio::error_code rec;
    n = socket_.read_some(asio::buffer(server_.readBuffer), rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again ||
        rec == asio::error::interrupted) {
      return Pump();
    }
    Received(rec, server_.readBuffer.data(), n);
  }

  // Over TLS: the socket is readable (or writable, as OpenSSL asked).
  void OnReadable(const asio::error_code& ec) {
    if (reading_ != Reading::kWaiting) return;
    if (server_.stopping) {
      reading_ = Reading::kPaused;
      return;
    }
    if (ec) return Close("closed: " + ec.message());
    // Until the bytes are served, no wait is pending.
    reading_ = Reading::kPaused;
    ReadTls();
  }

  void Announce() {
    if (announced_) return;
    announced_ = true;
    server_.Log("connection " + std::to_string(id_) + " from " + peer_);
  }

  // One record's worth, decrypted into the shared buffer and served before
  // any other connection reads.
  void ReadTls() {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_.get(), server_.readBuffer.data(),
                    server_.readBuffer.size(), &n) == 1) {
      return Received(asio::error_code(), server_.readBuffer.data(), n);
    }
    const int sysErrno = errno;
    const int err = SSL_get_error(ssl_.get(), 0);
    switch (err) {
      case SSL_ERROR_WANT_READ:
        ERR_clear_error();
        return WaitReadable();
      case SSL_ERROR_WANT_WRITE:
        // A record OpenSSL must send before it reads on (a key update).
        ERR_clear_error();
        reading_ = Reading::kWaiting;
        socket_.async_wait(
            tcp::socket::wait_write,
            [self = shared_from_this()](const asio::error_code& ec) {
              self->OnReadable(ec);
            });
        return;
      case SSL_ERROR_ZERO_RETURN:
        // A closing alert, or (unexpected EOFs are ignored) a peer that
        // closed without one: the end of the stream either way.
        return Received(asio::error::eof, nullptr, 0);
      default:
        return Close("closed: " + internal::SslFailureText(err, sysErrno,
                                                           "connection reset"));
    }
  }

  // What a read gave: n bytes at data, the end of the stream, or a failure.
  void Received(const asio::error_code& ec, const char* data, std::size_t n) {
    if (ec == asio::error::eof) {
      // Calls that arrived before the end are still answered.
      reading_ = Reading::kEnded;
      return Pump();
    }
    if (ec) return Close("closed: " + ec.message());
    if (n > 0) Announce();
    session_.Feed(std::string_view(data, n));
    Pump();
  }

  // Serves what has arrived, writes the replies, and moves to the next
  // reading state (the table above).
  void Pump() {
    if (reading_ == Reading::kClosed) return;
    if (server_.stopping) return Flush();
    bool more = false;
    // Held replies hold the connection's later calls too: served meanwhile,
    // each would move what the replies wait for (a commit that includes
    // it), and a peer that keeps pipelining would never be answered.
    if (!Backlogged() && writing_ != Writing::kHeld) {
      // Each reply counts against the backlog before the next call is
      // served, so a peer that pipelines calls with large replies and never
      // reads holds the limit and one reply, not a turn's worth of them.
      base::Result<int> served = session_.ServeCalls(
          kCallsPerTurn, server_.options.maxPendingOutput - outgoing_.size());
      if (!served.ok()) return Close("dropped: " + served.status().text());
      // A handler may have stopped the server.
      if (reading_ == Reading::kClosed) return;
      if (*served > 0) {
        RestartIdleClock();
        if (server_.onServed) server_.onServed(id_);
      }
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
    if (more || Backlogged() || writing_ == Writing::kHeld) {
      // Each leaves replies behind, so a write (or held replies) is pending
      // to resume us.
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
    if (server_.holdReplies && server_.holdReplies(id_)) {
      writing_ = Writing::kHeld;
      return;
    }
    session_.TakeOutput(&outgoing_);
    writing_ = Writing::kWriting;
    if (ssl_) return WriteTls(0);
    asio::async_write(
        socket_, asio::buffer(outgoing_),
        [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
          self->OnWritten(ec);
        });
  }

  // Writes outgoing_ from offset on, waiting for the socket as OpenSSL asks.
  void WriteTls(std::size_t offset) {
    while (offset < outgoing_.size()) {
      if (reading_ == Reading::kClosed) return OnWritten(asio::error_code());
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_.get(), outgoing_.data() + offset,
                       outgoing_.size() - offset, &n) == 1) {
        offset += n;
        continue;
      }
      const int sysErrno = errno;
      const int err = SSL_get_error(ssl_.get(), 0);
      if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        socket_.async_wait(
            err == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write
                                        : tcp::socket::wait_read,
            [self = shared_from_this(), offset](const asio::error_code& ec) {
              if (ec) return self->OnWritten(ec);
              self->WriteTls(offset);
            });
        return;
      }
      writing_ = Writing::kIdle;
      if (reading_ == Reading::kClosed) return;
      return Close("closed: " +
                   internal::SslFailureText(err, sysErrno, "connection reset"));
    }
    OnWritten(asio::error_code());
  }

  void OnWritten(const asio::error_code& ec) {
    writing_ = Writing::kIdle;
    // The buffer is given back after every write: kept between calls on
    // each of thousands of connections it costs far more memory than the
    // few allocations of building the next reply cost time (measured with
    // bench/load_tool).
    std::string().swap(outgoing_);
    if (reading_ == Reading::kClosed) return;
    if (ec) return Close("closed: " + ec.message());
    Pump();
  }

  Server::Impl& server_;
  tcp::socket socket_;
  const uint64_t id_;
  const std::string peer_;  // "address:port"
  const std::string host_;  // the address alone, for the handshake log
  // Over TLS: the context the connection was made with, kept while it
  // lives, and OpenSSL's connection on socket_ (declared after it, so freed
  // before the socket closes).
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool opened_ = false;     // Open ran: the service knows the connection
  bool announced_ = false;  // its "connection N from" line is logged
  bool flushing_ = false;   // counted in server_.unflushed
  CallSession session_;
  std::string outgoing_;  // the bytes of the write in flight
  // What the pending read of a clear-text connection takes first: a poll
  // fits, more goes on into the shared buffer.
  std::array<char, 64> inbox_;
  Reading reading_ = Reading::kPaused;  // Start moves it to kWaiting
  Writing writing_ = Writing::kIdle;
};

void Server::Impl::Expired(internal::ExpiryQueue::Entry& entry) {
  static_cast<Conn&>(entry).Expired();
}

Server::Impl::Conn* Server::Impl::Find(uint64_t id) const {
  auto it = conns.find(id);
  return it == conns.end() ? nullptr : it->second.get();
}

void Server::Impl::Accept() {
  acceptor.async_accept([this](const asio::error_code& ec, tcp::socket s) {
    OnAccept(ec, std::move(s));
  });
}

void Server::Impl::OnAccept(const asio::error_code& ec, tcp::socket socket) {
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
  std::string host = pec ? peer : remote.address().to_string();
  if (conns.size() >= options.maxConnections) {
    Log("connection from " + peer + " refused: too many connections (" +
        std::to_string(options.maxConnections) + ")");
    socket.close(pec);
    return Accept();
  }
  const std::size_t perAddress = options.maxConnectionsPerAddress;
  if (auto it = fromAddress.find(host);
      perAddress > 0 && it != fromAddress.end() && it->second >= perAddress) {
    LogPerAddress(refusedLogged, host,
                  std::string("connection from ")
                      .append(peer)
                      .append(" refused: too many connections from its "
                              "address (")
                      .append(std::to_string(perAddress))
                      .append(")"));
    socket.close(pec);
    return Accept();
  }
  ++fromAddress[host];
  // Replies are small and a caller often waits for each, so no-delay sends
  // them at once; keep-alive finds a peer that vanished (a laptop asleep, a
  // killed VM) within about 2.5 minutes even when the idle limit is off.
  net::ConfigureSocket(socket.native_handle());
  const uint64_t id = nextId++;
  auto conn = std::make_shared<Conn>(*this, std::move(socket), id,
                                     std::move(peer), std::move(host));
  conns.emplace(id, conn);
  conn->Start();
  Accept();
}

Status Server::Impl::ReloadTls() {
  if (!tls) return Status::Error(std::string(kNotServingTls));
  base::Result<std::shared_ptr<asio::ssl::context>> loaded =
      internal::LoadServerTls(options.tls);
  if (!loaded.ok()) return loaded.status();
  tls = std::move(loaded).value();
  return {};
}

void Server::Impl::WaitReload() {
  reloadSignals.async_wait([this](const asio::error_code& ec, int) {
    if (ec) return;  // cancelled by Stop
    Status result = ReloadTls();
    if (reloadAfter) reloadAfter(result);
    WaitReload();
  });
}

void Server::Impl::LogHandshakeFailure(const std::string& host,
                                       const std::string& line) {
  LogPerAddress(handshakeLogged, host, line);
}

void Server::Impl::LogPerAddress(LastLogged& logged, const std::string& host,
                                 const std::string& line) {
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = logged.try_emplace(host, now);
  if (!fresh) {
    if (now - it->second < kHandshakeLogInterval) return;
    it->second = now;
  }
  if (logged.size() > kHandshakeLogAddresses) {
    std::erase_if(logged, [&](const auto& entry) {
      return now - entry.second >= kHandshakeLogInterval;
    });
    // Many addresses at once: forget them all rather than grow.
    if (logged.size() > kHandshakeLogAddresses) logged.clear();
  }
  Log(line);
}

void Server::Impl::LogQuietClose(const std::string& peer) {
  const auto now = std::chrono::steady_clock::now();
  if (quietLogged && now - *quietLogged < kHandshakeLogInterval) {
    ++quietUnlogged;
    return;
  }
  std::string line =
      "connection from " + peer + " closed without sending anything";
  if (quietUnlogged > 0) {
    line.append(" (and ")
        .append(std::to_string(quietUnlogged))
        .append(" more since the last such line)");
  }
  line.append("; such connections are logged once a minute");
  quietLogged = now;
  quietUnlogged = 0;
  Log(line);
}

void Server::Impl::StopListening() {
  asio::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  acceptRetry.cancel();
  reloadSignals.cancel(ec);
}

void Server::Impl::BeginStop() {
  if (stopping) return;
  stopping = true;
  StopListening();
  std::vector<std::shared_ptr<Conn>> open;
  open.reserve(conns.size());
  for (auto& [id, conn] : conns) open.push_back(conn);
  for (auto& conn : open) {
    if (conn->Drain()) ++unflushed;
  }
  if (unflushed == 0 || options.stopGrace.count() <= 0) return StopNow();
  grace.expires_after(options.stopGrace);
  grace.async_wait([this](const asio::error_code& ec) {
    if (!ec) StopNow();
  });
}

void Server::Impl::Flushed() {
  if (closed || --unflushed > 0) return;
  // Not at once: the connection that flushed last is still at work.
  asio::post(io, [this] { StopNow(); });
}

void Server::Impl::StopNow() {
  if (closed) return;
  closed = true;
  stopping = true;
  StopListening();
  grace.cancel();
  std::vector<std::shared_ptr<Conn>> open;
  open.reserve(conns.size());
  for (auto& [id, conn] : conns) open.push_back(conn);
  for (auto& conn : open) conn->Close(kServerStopping);
  if (onStop) onStop();
}

Server::Server(const Methods& methods, ServerOptions options)
    : impl_(std::make_unique<Impl>(methods, std::move(options))) {}

Server::~Server() {
  Stop();
  Wait();
}

void Server::OnLog(std::function<void(std::string_view line)> fn) {
  impl_->log = std::move(fn);
}
void Server::OnOpened(
    std::function<void(uint64_t connection, std::string_view peer)> fn) {
  impl_->onOpened = std::move(fn);
}
void Server::OnClosed(
    std::function<void(uint64_t connection, std::string_view why)> fn) {
  impl_->onClosed = std::move(fn);
}
void Server::OnErrorReply(
    std::function<void(const CallInfo& call, std::string_view error)> fn) {
  impl_->onErrorReply = std::move(fn);
}
void Server::OnServed(std::function<void(uint64_t connection)> fn) {
  impl_->onServed = std::move(fn);
}
void Server::HoldRepliesIf(std::function<bool(uint64_t connection)> fn) {
  impl_->holdReplies = std::move(fn);
}
void Server::OnStop(std::function<void()> fn) { impl_->onStop = std::move(fn); }

Status Server::Listen() {
  Impl& s = *impl_;
  if (s.options.tls.enabled()) {
    base::Result<std::shared_ptr<asio::ssl::context>> tls =
        internal::LoadServerTls(s.options.tls);
    if (!tls.ok()) return tls.status();
    s.tls = std::move(tls).value();
  }
  const std::string where = "listen tcp " + s.options.listen + ": ";
  std::string host, port;
  if (!SplitListenAddress(s.options.listen, &host, &port)) {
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

std::string Server::Address() const {
  asio::error_code ec;
  tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

void Server::StopOnSignals(std::vector<int> signals,
                           std::function<void(int signal)> before) {
  Impl& s = *impl_;
  asio::error_code ec;
  for (int signal : signals) s.signals.add(signal, ec);
  s.signals.async_wait(
      [&s, before = std::move(before)](const asio::error_code& wec, int sig) {
        if (wec) return;
        if (before) before(sig);
        s.BeginStop();
      });
}

Status Server::ReloadTls() { return impl_->ReloadTls(); }

void Server::ReloadTlsOnSignal(int signal,
                               std::function<void(const Status&)> after) {
  Impl& s = *impl_;
  asio::error_code ec;
  s.reloadSignals.add(signal, ec);
  s.reloadAfter = std::move(after);
  s.WaitReload();
}

void Server::Run() {
  impl_->Accept();
  impl_->io.run();
}

void Server::Start() {
  impl_->thread = std::thread([this] { Run(); });
}

void Server::Wait() {
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Server::Stop() {
  Impl& s = *impl_;
  if (s.io.get_executor().running_in_this_thread()) return s.BeginStop();
  asio::post(s.io, [&s] { s.BeginStop(); });
}

void Server::StopNow() {
  Impl& s = *impl_;
  if (s.io.get_executor().running_in_this_thread()) return s.StopNow();
  asio::post(s.io, [&s] { s.StopNow(); });
}

void Server::Post(std::function<void()> fn) {
  asio::post(impl_->io, std::move(fn));
}

bool Server::IsOpen(uint64_t connection) const {
  return impl_->Find(connection) != nullptr;
}

void Server::Complete(uint64_t connection, const Status& result,
                      codec::ValueRef reply) {
  if (Impl::Conn* conn = impl_->Find(connection)) {
    // Closing would end the table's hold on it mid-call.
    std::shared_ptr<Impl::Conn> keep = conn->shared_from_this();
    keep->Complete(result, reply);
  }
}

void Server::Close(uint64_t connection, std::string_view why) {
  if (Impl::Conn* conn = impl_->Find(connection)) {
    std::shared_ptr<Impl::Conn> keep = conn->shared_from_this();
    keep->Close(why);
  }
}

void Server::ReleaseReplies(uint64_t connection) {
  if (Impl::Conn* conn = impl_->Find(connection)) {
    std::shared_ptr<Impl::Conn> keep = conn->shared_from_this();
    keep->Release();
  }
}

}  // namespace chatrpc::rpc
