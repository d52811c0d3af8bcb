#include "rpc/async_client.h"

#include <sys/socket.h>

#include <array>
#include <asio.hpp>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/errno_text.h"
#include "net/net.h"
#include "rpc/internal/reply_limit.h"
#include "rpc/records.h"

namespace chatrpc::rpc {

namespace {

// Bytes taken from a socket per read; the buffer is shared by every
// connection on the loop, since the loop reads one socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Buffers up to this size are kept once they are empty; a larger one (grown
// by one large reply or a burst of calls) is given back, so that thousands of
// idle connections do not each keep their largest moment.
constexpr std::size_t kKeptBuffer = 4096;

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void Release(std::string& buffer) {
  if (buffer.capacity() > kKeptBuffer) {
    std::string().swap(buffer);
  } else {
    buffer.clear();
  }
}

}  // namespace

struct CallLoop::Impl {
  asio::io_context io{1};
  // Run keeps running while there is nothing to do, until Stop.
  asio::executor_work_guard<asio::io_context::executor_type> work =
      asio::make_work_guard(io);
  std::array<char, kReadChunk> readBuffer;
};

CallLoop::CallLoop() : impl_(std::make_unique<Impl>()) {}
CallLoop::~CallLoop() = default;

void CallLoop::Run() { impl_->io.run(); }
void CallLoop::Stop() { impl_->io.stop(); }
void CallLoop::Post(std::function<void()> fn) {
  asio::post(impl_->io, std::move(fn));
}

void CallLoop::At(std::chrono::steady_clock::time_point when,
                  std::function<void()> fn) {
  // The wait owns its timer: it lives until the callback has run or the
  // loop has dropped it.
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, when);
  timer->async_wait([timer, fn = std::move(fn)](const asio::error_code& ec) {
    if (!ec) fn();
  });
}

// Everything runs on the loop's thread. The pending wait for readability
// and the pending write each hold a reference, so the object outlives a
// client destroyed while they are queued; once closed, they return at once.
struct AsyncClient::Impl : std::enable_shared_from_this<Impl> {
  struct Pending {
    codec::HolderRef reply;
    Done done;
    Clock::time_point deadline{};  // zero: none
  };
  // The deadlines of the outstanding calls that have one, soonest first,
  // and the one timer that waits for the soonest. Made by the first call
  // with a deadline, so that a connection that never sets one pays a
  // pointer for them.
  struct Deadlines {
    explicit Deadlines(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::set<std::pair<Clock::time_point, uint64_t>> due;
    bool waiting = false;  // a wait is out, for due.begin()'s time
  };

  Impl(CallLoop::Impl& l, std::string conn, uint64_t maxMessage)
      : loop(l),
        socket(l.io),
        connText(std::move(conn)),
        // Replies are framed by their messages before they are decoded, so
        // a value may not go on past its message.
        limits{.maxMessage = maxMessage, .valuesSpanMessages = false},
        decoder(input, limits),
        encoder(output) {}

  void CallAsync(std::string_view method, codec::ValueRef argument,
                 codec::HolderRef reply, Done done, CallOptions options);
  Status Close();
  // Takes the call at it out of the table, with its deadline.
  Pending Take(std::unordered_map<uint64_t, Pending>::iterator it);
  // Sets the timer for the soonest deadline, unless it is set for it.
  void WaitForDeadline();
  // Fails each call whose deadline has passed with kCallTimedOut.
  void OnDeadline(const asio::error_code& ec);
  void WaitReadable();
  void OnReadable(const asio::error_code& ec);
  // Completes every reply that has arrived whole.
  void Dispatch();
  void StartWrite();
  // Ends the connection and fails every outstanding call with failure; a
  // second end changes nothing.
  void End(Status failure);

  CallLoop::Impl& loop;
  tcp::socket socket;
  const std::string connText;  // "local->remote", for failure texts
  const codec::DecoderLimits limits;
  codec::StringSource input;  // bytes read and not yet decoded
  codec::ValueDecoder decoder;
  codec::StringSink output;  // calls encoded and not yet handed to a write
  codec::ValueEncoder encoder;
  std::string writing;  // the bytes of the write in flight
  bool writeBusy = false;
  bool waitBusy = false;
  bool closed = false;  // Close was called
  bool ended = false;   // the connection has ended, for whatever reason
  Request header;
  Response response;
  uint64_t nextSeq = 0;
  std::unordered_map<uint64_t, Pending> pending;
  std::unique_ptr<Deadlines> deadlines;
};

void AsyncClient::Impl::CallAsync(std::string_view method,
                                  codec::ValueRef argument,
                                  codec::HolderRef reply, Done done,
                                  CallOptions options) {
  if (ended) return done(Status::Error(std::string(kShutDown)));
  const uint64_t seq = nextSeq++;
  header.ServiceMethod.assign(method);
  header.Seq = seq;
  Status s = encoder.WriteValue(header);
  if (s.ok()) s = encoder.WriteValue(argument);
  if (!s.ok()) {
    // The header (and descriptions the encoder now counts as sent) may be in
    // the output without their argument: the stream cannot go on.
    done(s);
    return End(std::move(s));
  }
  Pending& call =
      pending.emplace(seq, Pending{reply, std::move(done)}).first->second;
  if (options.timeout > std::chrono::milliseconds::zero()) {
    // Counted from here, not from the end of the write: a write that a
    // stalled peer never takes must not hold the call forever.
    call.deadline = Clock::now() + options.timeout;
    if (!deadlines) deadlines = std::make_unique<Deadlines>(loop.io);
    deadlines->due.emplace(call.deadline, seq);
    WaitForDeadline();
  }
  StartWrite();
}

AsyncClient::Impl::Pending AsyncClient::Impl::Take(
    std::unordered_map<uint64_t, Pending>::iterator it) {
  Pending call = std::move(it->second);
  if (call.deadline != Clock::time_point{}) {
    deadlines->due.erase({call.deadline, it->first});
  }
  pending.erase(it);
  return call;
}

void AsyncClient::Impl::WaitForDeadline() {
  if (ended || deadlines->due.empty()) return;
  const Clock::time_point soonest = deadlines->due.begin()->first;
  if (deadlines->waiting && deadlines->timer.expiry() == soonest) return;
  // Setting the time cancels a wait that is out: it returns with
  // operation_aborted and does nothing (or, when it had fired already, does
  // what is due, as this wait would).
  deadlines->timer.expires_at(soonest);
  deadlines->waiting = true;
  deadlines->timer.async_wait(
      [self = shared_from_this()](const asio::error_code& ec) {
        self->OnDeadline(ec);
      });
}

void AsyncClient::Impl::OnDeadline(const asio::error_code& ec) {
  if (ec == asio::error::operation_aborted || ended) return;
  deadlines->waiting = false;
  const Clock::time_point now = Clock::now();
  while (!ended && !deadlines->due.empty() &&
         deadlines->due.begin()->first <= now) {
    // A deadline's call is in the table for as long as the deadline is.
    auto it = pending.find(deadlines->due.begin()->second);
    assert(it != pending.end());
    // Its reply, when it comes, is read past as a reply to nothing asked.
    Take(it).done(Status::Error(std::string(kCallTimedOut)));
  }
  WaitForDeadline();
}

void AsyncClient::Impl::StartWrite() {
  if (writeBusy || ended || output.data.empty()) return;
  writing.swap(output.data);
  Release(output.data);
  writeBusy = true;
  asio::async_write(
      socket, asio::buffer(writing),
      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
        self->writeBusy = false;
        Release(self->writing);
        if (self->ended) return;
        if (ec) {
          std::string text(kWriteFailed);
          text.append(self->connText)
              .append(": ")
              .append(base::ErrnoText(ec.value()));
          return self->End(Status::Error(std::move(text)));
        }
        self->StartWrite();
      });
}

void AsyncClient::Impl::WaitReadable() {
  if (waitBusy || ended) return;
  waitBusy = true;
  socket.async_wait(tcp::socket::wait_read,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      self->waitBusy = false;
                      self->OnReadable(ec);
                    });
}

void AsyncClient::Impl::OnReadable(const asio::error_code& ec) {
  if (ended) return;
  asio::error_code rec = ec;
  std::size_t n = 0;
  if (!rec) n = socket.read_some(asio::buffer(loop.readBuffer), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again ||
      rec == asio::error::interrupted) {
    return WaitReadable();
  }
  if (rec == asio::error::eof) {
    return End(Status::Error(std::string(kUnexpectedEOF)));
  }
  if (rec) {
    std::string text(kReadFailed);
    text.append(connText).append(": ").append(base::ErrnoText(rec.value()));
    return End(Status::Error(std::move(text)));
  }
  input.Append(std::string_view(loop.readBuffer.data(), n));
  Dispatch();
  if (ended) return;
  if (input.remaining() == 0) {
    // Nothing in flight on the reading side: the buffer a large reply grew
    // is given back.
    input = codec::StringSource();
  }
  WaitReadable();
}

void AsyncClient::Impl::Dispatch() {
  while (!ended) {
    // A message past the limit is refused by its length, before the
    // buffer grows to hold it.
    base::Result<std::size_t> size =
        codec::CompleteValuesSize(input.unread(), 2, limits);
    if (internal::RefusedByLength(size.status())) {
      return End(internal::ReplyTooLarge(limits.maxMessage));
    }
    if (!size.ok()) return End(size.status());
    if (*size == 0) return;  // the rest has not arrived yet
    const std::size_t after = input.remaining() - *size;
    // A field the reply leaves out must read as empty, not as the last
    // reply's.
    response.ServiceMethod.clear();
    response.Seq = 0;
    response.Error.clear();
    if (Status s = decoder.ReadValue(response); !s.ok()) return End(s);
    auto it = pending.find(response.Seq);
    if (it != pending.end()) {
      Pending call = Take(it);
      if (!response.Error.empty()) {
        call.done(Status::Error(response.Error));
      } else {
        Status decoded = decoder.ReadValue(call.reply);
        call.done(decoded.Prefixed(kReadingBody));
        // The stream's position is lost; nothing after this can be trusted.
        if (!decoded.ok()) return End(std::move(decoded));
      }
      if (ended) return;
    }
    // Whatever was read of the value (a reply to nothing we asked, an error
    // reply's placeholder), the next reply starts after it.
    if (input.remaining() < after) {
      return End(Status::Error(std::string(kReadingErrorBody) +
                               "value read past the end of its reply"));
    }
    input.Skip(input.remaining() - after);
  }
}

void AsyncClient::Impl::End(Status failure) {
  if (ended) return;
  ended = true;
  if (failure.text() == codec::kEOF) {
    failure = Status::Error(std::string(closed ? kShutDown : kUnexpectedEOF));
  }
  // Pending waits and writes return with operation_aborted, and do nothing.
  asio::error_code ec;
  socket.close(ec);
  if (deadlines) {
    deadlines->due.clear();
    deadlines->timer.cancel();
  }
  std::unordered_map<uint64_t, Pending> outstanding;
  outstanding.swap(pending);
  // A callback may call again (and is refused) or Close (and is refused).
  for (auto& [seq, call] : outstanding) call.done(failure);
}

Status AsyncClient::Impl::Close() {
  if (closed) return Status::Error(std::string(kShutDown));
  closed = true;
  End(Status::Error(std::string(kShutDown)));
  return {};
}

AsyncClient::AsyncClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AsyncClient::~AsyncClient() {
  if (!impl_->closed) (void)impl_->Close();
}

Result<std::unique_ptr<AsyncClient>> AsyncClient::Connect(
    CallLoop& loop, std::string_view network, std::string_view address,
    const ClientOptions& options) {
  Result<base::UniqueFd> fd =
      net::Dial(network, address, options.connectTimeout);
  if (!fd.ok()) return fd.status();
  net::ConfigureSocket(fd->get());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (getsockname(fd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return Status::Error("dial tcp " + std::string(address) + ": " +
                         base::ErrnoText(errno));
  }
  auto impl = std::make_shared<Impl>(
      *loop.impl_, net::ConnectionText(fd->get()), options.maxMessage);
  asio::error_code ec;
  impl->socket.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(),
                      fd->get(), ec);
  if (!ec) {
    (void)fd->Release();  // the socket owns it now
    impl->socket.non_blocking(true, ec);
  }
  if (ec) {
    return Status::Error("dial tcp " + std::string(address) + ": " +
                         ec.message());
  }
  impl->WaitReadable();
  return std::unique_ptr<AsyncClient>(new AsyncClient(std::move(impl)));
}

void AsyncClient::CallAsync(std::string_view serviceMethod,
                            codec::ValueRef argument, codec::HolderRef reply,
                            Done done, CallOptions options) {
  // Kept alive through done, which may destroy this client.
  std::shared_ptr<Impl> keep = impl_;
  keep->CallAsync(serviceMethod, argument, reply, std::move(done), options);
}

Status AsyncClient::Close() { return impl_->Close(); }

}  // namespace chatrpc::rpc
