#include "rpc/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/unique_fd.h"

namespace rpc {

namespace {

Status Err(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text.append(cause);
  return Status::Error(std::move(text));
}

std::string Bytes(std::size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

const Methods::Entry* Methods::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Writes one reply: the Response header and its value. An error reply
// carries a false boolean as its value; the protocol requires a value after
// every header and the caller reads it only to drop it.
class ServerSession::Writer : public internal::ReplyWriter {
 public:
  Writer(ServerSession& session, const CallInfo& info)
      : session_(session), info_(info) {}

  Status Ok(codec::ValueRef reply) override {
    Response header{std::string(info_.method), info_.seq, {}};
    if (Status s = session_.encoder_.WriteValue(header); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    // The header has left; a value that fails to encode leaves the stream
    // without its value, so the connection cannot go on.
    return session_.encoder_.WriteValue(reply).Prefixed(kWritingReply);
  }

  Status Fail(std::string text) override {
    Response header{std::string(info_.method), info_.seq, std::move(text)};
    if (Status s = session_.encoder_.WriteValue(header); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    if (Status s = session_.encoder_.WriteValue(false); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    if (session_.onError_) session_.onError_(info_, header.Error);
    return {};
  }

 private:
  ServerSession& session_;
  const CallInfo& info_;
};

ServerSession::ServerSession(const Methods& methods, uint64_t connection,
                             SessionLimits limits)
    : methods_(methods),
      connection_(connection),
      limits_(limits),
      decoder_(input_, codec::DecoderLimits{limits.maxFrame}),
      encoder_(output_) {}

ServerSession::~ServerSession() = default;

void ServerSession::TakeOutput(std::string* out) {
  out->clear();
  std::swap(*out, output_.data);
}

void ServerSession::Feed(std::string_view bytes) {
  input_.Append(bytes);
  // Only a walk that ran out of bytes can change with more of them.
  if (frame_ && frame_->ok() && (*frame_)->size == 0) frame_.reset();
}

const Result<codec::ValuesFrame>& ServerSession::NextCall() const {
  if (!frame_) {
    frame_ = codec::FrameValues(input_.unread(), 2,
                                codec::DecoderLimits{limits_.maxFrame});
  }
  return *frame_;
}

bool ServerSession::HasCompleteCall() const {
  const Result<codec::ValuesFrame>& frame = NextCall();
  return !frame.ok() || frame->size > 0;
}

Status ServerSession::Screen() {
  const codec::DecoderLimits limits{limits_.maxFrame};
  for (;;) {
    const std::string_view rest = input_.unread().substr(screened_);
    Result<codec::MessageHead> head = codec::PeekMessage(rest, limits);
    if (!head.ok()) return Err(kBadFrame, head.status().text());
    if (!head->id) return {};  // not in yet, or left for the decoder to refuse
    const codec::TypeId id = *head->id;
    if (id < 0) {
      // Ids of 2^31 and more are refused by CheckDescription below.
      const int64_t described = -static_cast<int64_t>(id);
      if (described < codec::kFirstUserTypeId) {
        return Err(kBadFrame,
                   kDescribesPredefined(static_cast<codec::TypeId>(described)));
      }
      if (described <= INT32_MAX &&
          described_.contains(static_cast<codec::TypeId>(described))) {
        return Err(kBadFrame,
                   kDescribedTwice(static_cast<codec::TypeId>(described)));
      }
      if (head->size == 0) return {};
      if (Status s =
              codec::ValueDecoder::CheckDescription(rest.substr(0, head->size));
          !s.ok()) {
        return Err(kBadFrame, s.text());
      }
      described_.insert(static_cast<codec::TypeId>(described));
    } else if (id == 0 ||
               (id > codec::kLastPredefinedId && !described_.contains(id))) {
      return Err(kBadFrame, kUndescribedValue(id));
    } else if (head->size == 0) {
      return {};
    }
    screened_ += head->size;
  }
}

Result<int> ServerSession::ServeCalls(int maxCalls) {
  if (Status s = Screen(); !s.ok()) return s;
  int served = 0;
  while (served < maxCalls) {
    const Result<codec::ValuesFrame>& frame = NextCall();
    if (!frame.ok()) return Err(kBadFrame, frame.status().text());
    const codec::ValuesFrame call = *frame;
    if (call.size == 0) {
      // Not all here yet. Bounding what is held keeps a peer from growing
      // the buffer with messages that never complete a call.
      if (input_.remaining() > limits_.maxCall) {
        return Err(kCallTooLarge, Bytes(limits_.maxCall));
      }
      break;
    }
    if (call.size > limits_.maxCall) {
      return Err(kCallTooLarge, Bytes(limits_.maxCall));
    }
    descriptionBytes_ += call.descriptionBytes;
    if (descriptionBytes_ > limits_.maxDescriptionBytes) {
      return Err(kTooManyDescriptions, Bytes(limits_.maxDescriptionBytes));
    }
    frame_.reset();
    screened_ -= call.size;  // Screen has passed every whole message
    if (Status s = ServeOne(call.size); !s.ok()) return s;
    ++served;
  }
  return served;
}

Status ServerSession::ServeOne(std::size_t callSize) {
  // The call's extent is known from the framing, so whatever the decoder
  // makes of the argument, the next call starts right after it.
  const std::size_t after = input_.remaining() - callSize;
  Request request;
  if (Status s = decoder_.ReadValue(request); !s.ok()) {
    return s.Prefixed(kBadHeader);
  }
  const CallInfo info{connection_, request.ServiceMethod, request.Seq};
  Writer writer(*this, info);
  Status written;
  if (const Methods::Entry* entry = methods_.Find(request.ServiceMethod)) {
    written = (*entry)(info, decoder_, writer);
  } else {
    // Its failure does not matter: the call is refused either way and the
    // rest of the call is dropped below.
    (void)decoder_.SkipValue();
    written = writer.Fail(std::string(kUnknownMethod) + '"' +
                          request.ServiceMethod + '"');
  }
  if (!written.ok()) return written;

  if (input_.remaining() < after) {
    return Err(kBadFrame, "value read past the end of its call");
  }
  input_.Skip(input_.remaining() - after);
  return {};
}

// ---------------------------------------------------------------------------
// ThreadedServer.

namespace {

Status Errno(std::string_view what) { return Err(what, std::strerror(errno)); }

// Writes all of bytes; false when the connection failed.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct ThreadedServer::Impl {
  struct Conn {
    base::UniqueFd fd;  // closed only after its thread is joined
    std::thread thread;
  };

  Impl(const Methods& m, SessionLimits l) : methods(m), limits(l) {}

  void AcceptLoop() {
    uint64_t nextId = 1;
    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down, or cannot accept at all
      }
      base::UniqueFd conn(fd);
      const int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      base::MutexLock lock(mu);
      if (stopping) return;  // conn closes here
      Conn& c = conns.emplace_back();
      c.fd = std::move(conn);
      c.thread = std::thread(&Impl::Serve, this, fd, nextId++);
    }
  }

  void Serve(int fd, uint64_t id) {
    ServerSession session(methods, id, limits);
    std::array<char, 64 * 1024> buf;
    std::string out;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      session.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      Result<int> served = session.ServeCalls(INT_MAX);
      session.TakeOutput(&out);
      if (!out.empty() && !SendAll(fd, out)) break;
      if (!served.ok()) break;
    }
    // Tell the peer at once; the descriptor itself is closed by Stop after
    // the join, so its number cannot be reused while Stop may still use it.
    (void)::shutdown(fd, SHUT_RDWR);
  }

  const Methods& methods;
  const SessionLimits limits;
  base::UniqueFd listener;
  std::string address;
  std::thread acceptor;
  base::Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::list<Conn> conns GUARDED_BY(mu);
};

ThreadedServer::ThreadedServer(const Methods& methods, SessionLimits limits)
    : impl_(std::make_unique<Impl>(methods, limits)) {}

ThreadedServer::~ThreadedServer() { Stop(); }

Status ThreadedServer::Start(std::string_view host, uint16_t port) {
  const std::string hostText(host);
  const std::string where =
      "listen tcp " + hostText + ":" + std::to_string(port) + ": ";
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = hostText.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, hostText.c_str(), &a->sin6_addr) != 1) {
      return Err(where, "not an IPv6 address");
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, hostText.c_str(), &a->sin_addr) != 1) {
      return Err(where, "not an IPv4 address");
    }
    len = sizeof *a;
  }
  base::UniqueFd fd(
      ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Errno(where);
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errno(where);
  }
  const uint16_t bound =
      ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->address =
      (v6 ? "[" + hostText + "]" : hostText) + ":" + std::to_string(bound);
  impl_->listener = std::move(fd);
  impl_->acceptor = std::thread(&Impl::AcceptLoop, impl_.get());
  return {};
}

std::string ThreadedServer::Address() const { return impl_->address; }

void ThreadedServer::Stop() {
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes accept() and every blocked recv(); the descriptors stay open
    // until their threads are joined.
    if (impl_->listener.valid())
      (void)::shutdown(impl_->listener.get(), SHUT_RDWR);
    for (Impl::Conn& c : impl_->conns) (void)::shutdown(c.fd.get(), SHUT_RDWR);
  }
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  // No thread is added once stopping is set and the acceptor has ended.
  std::list<Impl::Conn> conns;
  {
    base::MutexLock lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  for (Impl::Conn& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

}  // namespace rpc
