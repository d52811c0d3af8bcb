#include "rpc/rpc_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "base/notification.h"
#include "base/unique_fd.h"
#include "net/net.h"
#include "rpc/internal/buffered_writer.h"
#include "rpc/internal/client_access.h"
#include "rpc/internal/reply_limit.h"
#include "rpc/internal/socket_stream.h"
#include "rpc/internal/tls_stream.h"
#include "rpc/records.h"

namespace chatrpc::rpc {
namespace {

using Clock = std::chrono::steady_clock;

Status ShutDownError() { return Status::Error(std::string(kShutDown)); }

// One outstanding call. While it is in the table the reading thread may also
// reach it, and whoever takes it out of the table completes it, exactly once,
// holding no lock: an asynchronous call's completion runs the caller's code.
class PendingCall {
 public:
  explicit PendingCall(const codec::HolderRef& holder) : reply(holder) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Written by the reading thread only, and only before Complete.
  const codec::HolderRef reply;
  // Its number, once registered; written and read under the table's lock.
  uint64_t seq = 0;
  // When an asynchronous call gives up waiting for its reply; set once its
  // bytes are out, under the table's lock. Zero: never.
  Clock::time_point timesOutAt{};

  // Hands error to the caller without blocking. The object may be gone once
  // this returns.
  virtual void Complete(Status error) = 0;

 protected:
  ~PendingCall() = default;
};

// A blocking Call's entry: lives on its caller's stack until Wait returns.
class WaitingCall final : public PendingCall {
 public:
  using PendingCall::PendingCall;

  void Complete(Status error) override {
    error_ = std::move(error);
    // The caller reads error_ (and its reply holder) only after it has seen
    // the notification; from then on it may return and this object go away.
    done_.Notify();
  }

  Status Wait() {
    done_.Wait();
    return std::move(error_);
  }
  // False when the deadline passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    return done_.WaitUntil(deadline);
  }

 private:
  Status error_;
  base::Notification done_;
};

// An asynchronous call's entry: made by CallAsync and owned, from then on,
// by whoever completes it; completing runs the caller's callback once and
// frees the entry.
class CallbackCall final : public PendingCall {
 public:
  CallbackCall(const codec::HolderRef& holder, RpcClient::Done done)
      : PendingCall(holder), done_(std::move(done)) {}

  void Complete(Status error) override {
    std::unique_ptr<CallbackCall> self(this);
    done_(std::move(error));
  }

 private:
  RpcClient::Done done_;
};

}  // namespace

// Owns the socket, the write buffer with the encoder in front of it, the
// decoder behind the socket, the table of pending calls and the reading
// thread. Shared by the RpcClient and the reading thread: a client destroyed
// from one of its own callbacks cannot join the thread it runs on, so the
// thread keeps the Impl alive until it has finished; so does the deadline
// thread, for the same reason.
struct RpcClient::Impl : std::enable_shared_from_this<Impl> {
  // tls, when given, runs over fd: every byte then goes through it.
  Impl(base::UniqueFd fd, std::unique_ptr<internal::TlsConnection> tls,
       const ClientOptions& options)
      : maxMessage_(options.maxMessage),
        fd_(std::move(fd)),
        connText_(net::ConnectionText(fd_.get())),
        tls_(std::move(tls)),
        rawWriter_(MakeWriter()),
        writer_(*rawWriter_),
        encoder_(writer_),
        source_(MakeSource()),
        decoder_(*source_, codec::DecoderLimits{.maxMessage = maxMessage_}) {}

  // Starts the reading thread, which holds self until it ends.
  static void StartReading(std::shared_ptr<Impl> self) {
    Impl& impl = *self;
    impl.reader_ = std::thread([self = std::move(self)] { self->ReadLoop(); });
  }

  // The RpcClient's end: closes the connection if Close has not, stops the
  // deadline thread and joins the reading thread, or, when called on one of
  // them (from a callback), lets that one finish alone; called on the
  // reading thread, it completes the calls still outstanding first.
  void End() CHATRPC_EXCLUDES(writeMu_, tableMu_);

  // Registers call and writes it. A call refused or whose write failed is
  // completed here, after every lock is released; otherwise the reading
  // thread completes it, or the deadline thread once timeout (when not
  // zero) has passed since its bytes left. call must not be touched after
  // this returns.
  void Start(std::string_view method, codec::ValueRef argument,
             PendingCall* call, std::chrono::milliseconds timeout)
      CHATRPC_EXCLUDES(writeMu_, tableMu_);
  Status Close();
  // Takes call out of the table, so that nobody completes it and its reply
  // is dropped when it comes; false when it was no longer there (it is being
  // completed, or was completed).
  bool Abandon(PendingCall* call) CHATRPC_EXCLUDES(tableMu_);
  // Takes the call at it out of the table, with its deadline if it has one.
  PendingCall* Take(std::unordered_map<uint64_t, PendingCall*>::iterator it)
      CHATRPC_REQUIRES(tableMu_);
  // Gives the call numbered seq, if it is still outstanding, its deadline,
  // and starts the deadline thread if it is not running.
  void Arm(uint64_t seq, Clock::time_point deadline) CHATRPC_REQUIRES(tableMu_);
  // The deadline thread: completes each call whose deadline passes while it
  // is in the table with kCallTimedOut, until End stops it.
  void DeadlineLoop() CHATRPC_EXCLUDES(tableMu_);

  // Writes one call's header and argument and flushes them.
  Status WriteCall(std::string_view method, uint64_t seq,
                   codec::ValueRef argument) CHATRPC_REQUIRES(writeMu_);
  void ReadLoop();
  // Fails every call still in the table; called once, by the reading thread.
  void EndReading(Status failure) CHATRPC_EXCLUDES(writeMu_, tableMu_);
  // Completes the calls in the table one at a time, each with failure, so
  // that a callback that ends the client leaves the rest to End.
  void FailPending(const Status& failure) CHATRPC_EXCLUDES(tableMu_);
  // Ends the connection in both directions: a read or write blocked on it
  // returns. The descriptor itself is closed only in the destructor, after
  // the reading thread has ended, so its number cannot be reused under a
  // read or write still in progress.
  Status ShutdownConnection();
  // The decoder refuses a message by its length alone; said here as the
  // limit it reached. Sets tooLarge_.
  Status Judged(Status s);

  std::unique_ptr<internal::RawWriter> MakeWriter() {
    if (tls_) return std::make_unique<internal::TlsWriter>(*tls_, connText_);
    return std::make_unique<internal::SocketWriter>(fd_.get(), connText_);
  }
  std::unique_ptr<codec::ByteSource> MakeSource() {
    if (tls_) {
      return std::make_unique<internal::TlsSource>(*tls_, connText_, closed_);
    }
    return std::make_unique<internal::SocketSource>(fd_.get(), connText_,
                                                    closed_);
  }

  const uint64_t maxMessage_;
  const base::UniqueFd fd_;
  const std::string connText_;  // "local->remote", for failure texts
  // Set by Close: the reading side reports the end of the stream from then
  // on, so the reading thread ends even if the peer keeps sending.
  std::atomic<bool> closed_{false};
  // Null for clear text. Shared by the reading thread and the writers under
  // its own rule (rpc/internal/tls_stream.h); closed, like the socket, by
  // shutting the socket down.
  const std::unique_ptr<internal::TlsConnection> tls_;
  const std::unique_ptr<internal::RawWriter> rawWriter_;

  // Lock order: writeMu_, then tableMu_. writeMu_ is held from registering a
  // call until its bytes are flushed (and may be held across a blocked
  // send); tableMu_ guards bookkeeping only and is never held while waiting
  // (the deadline thread's wait for the next deadline lets go of it).
  base::Mutex writeMu_;
  base::Mutex tableMu_ CHATRPC_ACQUIRED_AFTER(writeMu_);
  internal::BufferedWriter writer_ CHATRPC_GUARDED_BY(writeMu_);
  codec::ValueEncoder encoder_ CHATRPC_GUARDED_BY(writeMu_);
  Request header_ CHATRPC_GUARDED_BY(writeMu_);  // reused for each call
  uint64_t nextSeq_ CHATRPC_GUARDED_BY(tableMu_) = 0;
  std::unordered_map<uint64_t, PendingCall*> pending_
      CHATRPC_GUARDED_BY(tableMu_);
  bool closing_ CHATRPC_GUARDED_BY(tableMu_) = false;  // Close was called
  bool shutDown_ CHATRPC_GUARDED_BY(tableMu_) =
      false;  // the reading thread ended
  // The deadlines of the calls in the table that have one, soonest first:
  // an entry is removed with its call, so there are never more entries than
  // calls outstanding.
  std::set<std::pair<Clock::time_point, uint64_t>> deadlines_
      CHATRPC_GUARDED_BY(tableMu_);
  base::CondVar deadlinesChanged_;  // a sooner deadline, or the stop
  bool stopDeadlines_ CHATRPC_GUARDED_BY(tableMu_) = false;  // End has begun
  // What ended the reading thread, for calls completed once it has.
  Status endFailure_ CHATRPC_GUARDED_BY(tableMu_);

  // Touched by the reading thread only.
  const std::unique_ptr<codec::ByteSource> source_;
  codec::ValueDecoder decoder_;  // its 4096-byte buffer is the read buffer
  Response response_;
  bool tooLarge_ = false;  // a message from the peer reached maxMessage_

  // Joined by End, or left to finish alone when End runs on it (it then
  // holds the last reference to this Impl). A process may also end while it
  // runs (the chat client exits right after Close without destroying the
  // client): it holds nothing that needs cleaning up beyond what the process
  // frees.
  std::thread reader_;
  // Started by the first call with a deadline; holds this Impl until it
  // ends. Joined by End, or left to finish alone when End runs on it (a
  // timed-out call's callback destroyed the client).
  std::thread deadlineThread_ CHATRPC_GUARDED_BY(tableMu_);
};

void RpcClient::Impl::Start(std::string_view method, codec::ValueRef argument,
                            PendingCall* call,
                            std::chrono::milliseconds timeout) {
  Status failure;
  uint64_t seq = 0;
  {
    base::MutexLock writeLock(writeMu_);
    {
      base::MutexLock tableLock(tableMu_);
      // Refused calls take no number and write nothing.
      if (closing_ || shutDown_) {
        failure = ShutDownError();
      } else {
        seq = nextSeq_++;
        call->seq = seq;
        // In the table before any byte leaves, so that its reply finds it.
        pending_.emplace(seq, call);
      }
    }
    if (failure.ok()) {
      Status s = WriteCall(method, seq, argument);
      if (!s.ok()) {
        base::MutexLock tableLock(tableMu_);
        auto it = pending_.find(seq);
        // Otherwise the reading thread took the call and completes it.
        if (it == pending_.end()) return;
        failure = std::move(s);
        (void)Take(it);
      }
    }
  }
  if (!failure.ok()) return call->Complete(std::move(failure));
  if (timeout > std::chrono::milliseconds::zero()) {
    // Counted from here: the time spent writing is not part of it. call may
    // be gone already; Arm looks for it by its number.
    const Clock::time_point deadline = Clock::now() + timeout;
    base::MutexLock tableLock(tableMu_);
    Arm(seq, deadline);
  }
}

PendingCall* RpcClient::Impl::Take(
    std::unordered_map<uint64_t, PendingCall*>::iterator it) {
  PendingCall* call = it->second;
  pending_.erase(it);
  if (call->timesOutAt != Clock::time_point{}) {
    deadlines_.erase({call->timesOutAt, call->seq});
  }
  return call;
}

void RpcClient::Impl::Arm(uint64_t seq, Clock::time_point deadline) {
  auto it = pending_.find(seq);
  // Answered already, or failed with the connection.
  if (it == pending_.end() || stopDeadlines_) return;
  it->second->timesOutAt = deadline;
  deadlines_.emplace(deadline, seq);
  if (deadlineThread_.joinable()) {
    deadlinesChanged_.Signal();
    return;
  }
  deadlineThread_ =
      std::thread([self = shared_from_this()] { self->DeadlineLoop(); });
}

void RpcClient::Impl::DeadlineLoop() {
  for (;;) {
    PendingCall* call = nullptr;
    {
      base::MutexLock tableLock(tableMu_);
      while (call == nullptr && !stopDeadlines_) {
        if (deadlines_.empty()) {
          deadlinesChanged_.Wait(tableMu_);
          continue;
        }
        const auto [when, seq] = *deadlines_.begin();
        if (Clock::now() < when) {
          (void)deadlinesChanged_.WaitUntil(tableMu_, when);
          continue;
        }
        // A deadline's call is in the table for as long as the deadline is.
        auto it = pending_.find(seq);
        assert(it != pending_.end());
        call = Take(it);
      }
    }
    if (call == nullptr) return;
    // From here the reading thread cannot reach the call: its reply, when
    // it comes, is read past as a reply to nothing asked.
    call->Complete(Status::Error(std::string(kCallTimedOut)));
  }
}

Status RpcClient::Impl::WriteCall(std::string_view method, uint64_t seq,
                                  codec::ValueRef argument) {
  header_.ServiceMethod.assign(method);
  header_.Seq = seq;
  Status s = encoder_.WriteValue(header_);
  if (s.ok()) s = encoder_.WriteValue(argument);
  if (s.ok()) return writer_.Flush();
  // When the encoder refused the argument, the header (and perhaps
  // descriptions the encoder now counts as sent) are already in the buffer
  // or on the wire: sending more would give the peer a header without its
  // argument. The stream stops here; later calls fail with this text.
  // After a failure of the connection itself this changes nothing.
  writer_.Fail(s);
  return s;
}

void RpcClient::Impl::ReadLoop() {
  Status failure;
  for (;;) {
    // A field the reply leaves out must read as empty, not as the last
    // reply's.
    response_.ServiceMethod.clear();
    response_.Seq = 0;
    response_.Error.clear();
    if (Status s = Judged(decoder_.ReadValue(response_)); !s.ok()) {
      failure = std::move(s);
      break;
    }
    PendingCall* call = nullptr;
    {
      base::MutexLock tableLock(tableMu_);
      if (auto it = pending_.find(response_.Seq); it != pending_.end()) {
        call = Take(it);
      }
    }
    if (call == nullptr) {
      // A reply to nothing we asked: its value still has to be read past.
      if (Status s = Judged(decoder_.SkipValue()); !s.ok()) {
        failure = tooLarge_ ? s : s.Prefixed(kReadingErrorBody);
        break;
      }
      continue;
    }
    if (!response_.Error.empty()) {
      Status skipped = Judged(decoder_.SkipValue());
      call->Complete(Status::Error(response_.Error));
      if (!skipped.ok()) {
        failure = tooLarge_ ? skipped : skipped.Prefixed(kReadingErrorBody);
        break;
      }
      continue;
    }
    Status decoded = Judged(decoder_.ReadValue(call->reply));
    call->Complete(tooLarge_ ? decoded : decoded.Prefixed(kReadingBody));
    if (!decoded.ok()) {
      // The stream's position is lost; nothing after this can be trusted.
      failure = std::move(decoded);
      break;
    }
  }
  // The peer may still be sending what was refused: it learns of the
  // refusal from the closed connection, and nothing more is read.
  if (tooLarge_) (void)ShutdownConnection();  // the calls get the reason
  EndReading(std::move(failure));
}

Status RpcClient::Impl::Judged(Status s) {
  if (!internal::RefusedByLength(s)) return s;
  tooLarge_ = true;
  return internal::ReplyTooLarge(maxMessage_);
}

void RpcClient::Impl::EndReading(Status failure) {
  {
    // The write lock first: a call in the middle of its write finishes (or
    // fails) before its fate is decided here, and none can register after
    // the flag is set.
    base::MutexLock writeLock(writeMu_);
    base::MutexLock tableLock(tableMu_);
    shutDown_ = true;
    if (failure.text() == codec::kEOF) {
      failure =
          Status::Error(std::string(closing_ ? kShutDown : kUnexpectedEOF));
    }
    endFailure_ = failure;
  }
  FailPending(failure);
}

void RpcClient::Impl::FailPending(const Status& failure) {
  for (;;) {
    PendingCall* call = nullptr;
    {
      base::MutexLock tableLock(tableMu_);
      if (pending_.empty()) return;
      call = Take(pending_.begin());
    }
    // Completed without the lock: a callback may call again (and is
    // refused), Close, or end the client.
    call->Complete(failure);
  }
}

void RpcClient::Impl::End() {
  bool open;
  Status failure = ShutDownError();
  {
    base::MutexLock lock(tableMu_);
    open = !closing_;
    closing_ = true;
    if (shutDown_) failure = endFailure_;
  }
  // The reading thread ends once its read sees the connection closed.
  if (open) (void)ShutdownConnection();  // nobody is left to tell
  std::thread deadlineThread;
  {
    base::MutexLock lock(tableMu_);
    stopDeadlines_ = true;
    deadlineThread = std::move(deadlineThread_);
    deadlinesChanged_.SignalAll();
  }
  // Ends once the callback it may be running has returned.
  if (deadlineThread.joinable()) {
    if (deadlineThread.get_id() == std::this_thread::get_id()) {
      deadlineThread.detach();  // it holds this Impl until it has unwound
    } else {
      deadlineThread.join();
    }
  }
  if (reader_.get_id() != std::this_thread::get_id()) {
    reader_.join();
    return;
  }
  // A callback is ending the client: the calls still outstanding complete
  // now, as they would before a join returned; the thread holds this Impl
  // until it has unwound out of the callback and read the end of the stream.
  FailPending(failure);
  reader_.detach();
}

bool RpcClient::Impl::Abandon(PendingCall* call) {
  base::MutexLock tableLock(tableMu_);
  auto it = pending_.find(call->seq);
  if (it == pending_.end() || it->second != call) return false;
  (void)Take(it);
  return true;
}

Status RpcClient::Impl::Close() {
  {
    base::MutexLock tableLock(tableMu_);
    if (closing_) return ShutDownError();
    closing_ = true;
  }
  return ShutdownConnection();
}

Status RpcClient::Impl::ShutdownConnection() {
  closed_.store(true);
  // ENOTCONN: the peer has already torn the connection down (a reset);
  // there is nothing left to close.
  if (shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return Status::Error("close tcp " + connText_ + ": " +
                         base::ErrnoText(errno));
  }
  return {};
}

RpcClient::RpcClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RpcClient::~RpcClient() { impl_->End(); }

Result<std::unique_ptr<RpcClient>> RpcClient::Connect(
    std::string_view network, std::string_view address,
    const ClientOptions& options) {
  Result<base::UniqueFd> fd =
      net::Dial(network, address, options.connectTimeout);
  if (!fd.ok()) return fd.status();
  net::ConfigureSocket(fd->get());
  return internal::ClientAccess::Adopt(std::move(fd.value()), nullptr, options);
}

Result<std::unique_ptr<RpcClient>> RpcClient::Connect(
    std::string_view network, std::string_view address,
    const TlsClientOptions& tls, const ClientOptions& options) {
  // The name to check comes from the address as given, before resolving.
  Result<net::HostPort> split = net::SplitHostPort(address);
  if (!split.ok()) return split.status().Prefixed("dial tcp: ");
  Result<base::UniqueFd> fd =
      net::Dial(network, address, options.connectTimeout);
  if (!fd.ok()) return fd.status();
  net::ConfigureSocket(fd->get());
  Result<std::unique_ptr<internal::TlsConnection>> conn =
      internal::TlsConnection::Handshake(fd->get(), address, split->host, tls);
  if (!conn.ok()) return conn.status();
  return internal::ClientAccess::Adopt(std::move(fd.value()),
                                       std::move(conn).value(), options);
}

Status RpcClient::Call(std::string_view serviceMethod, codec::ValueRef argument,
                       codec::HolderRef reply, CallOptions options) {
  WaitingCall call(reply);
  // The wait below is bounded by the caller's own thread.
  impl_->Start(serviceMethod, argument, &call, std::chrono::milliseconds(0));
  if (options.timeout > std::chrono::milliseconds::zero() &&
      !call.WaitUntil(std::chrono::steady_clock::now() + options.timeout) &&
      impl_->Abandon(&call)) {
    return Status::Error(std::string(kCallTimedOut));
  }
  // Completed, or being completed by the reading thread right now.
  return call.Wait();
}

void RpcClient::CallAsync(std::string_view serviceMethod,
                          codec::ValueRef argument, codec::HolderRef reply,
                          Done done, CallOptions options) {
  assert(done);
  // Owned by the table from here, then by whoever completes it.
  auto call = std::make_unique<CallbackCall>(reply, std::move(done));
  impl_->Start(serviceMethod, argument, call.release(), options.timeout);
}

Status RpcClient::Close() { return impl_->Close(); }

bool ConnectionEnded(const Status& status) {
  if (status.ok()) return false;
  const std::string& t = status.text();
  return t == kShutDown || t == kUnexpectedEOF || t == kShortWrite ||
         t.starts_with(kReadFailed) || t.starts_with(kWriteFailed) ||
         t.starts_with(kReplyTooLarge) || t.starts_with(kReadingErrorBody);
}

namespace internal {

std::unique_ptr<RpcClient> ClientAccess::Adopt(base::UniqueFd fd) {
  return Adopt(std::move(fd), nullptr);
}

std::unique_ptr<RpcClient> ClientAccess::Adopt(
    base::UniqueFd fd, std::unique_ptr<TlsConnection> tls,
    const ClientOptions& options) {
  auto impl =
      std::make_shared<RpcClient::Impl>(std::move(fd), std::move(tls), options);
  RpcClient::Impl::StartReading(impl);
  // The constructor is private, so make_unique cannot reach it; the new
  // object is owned at once.
  return std::unique_ptr<RpcClient>(new RpcClient(std::move(impl)));
}

uint64_t ClientAccess::NextSeq(RpcClient& client) {
  base::MutexLock lock(client.impl_->tableMu_);
  return client.impl_->nextSeq_;
}

bool ClientAccess::ShutDown(RpcClient& client) {
  base::MutexLock lock(client.impl_->tableMu_);
  return client.impl_->shutDown_;
}

bool ClientAccess::WaitShutDown(RpcClient& client,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ShutDown(client)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int ClientAccess::Fd(RpcClient& client) { return client.impl_->fd_.get(); }

}  // namespace internal
}  // namespace chatrpc::rpc
