#include "tests/testutil/threaded_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <climits>
#include <list>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "net/net.h"

namespace chatrpc::testutil {

struct ThreadedServer::Impl {
  struct Conn {
    base::UniqueFd fd;  // closed only after its thread is joined
    std::thread thread;
  };

  Impl(const rpc::Methods& m, rpc::SessionLimits l) : methods(m), limits(l) {}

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
    rpc::CallSession session(methods, id, limits);
    std::array<char, 64 * 1024> buf;
    std::string out;
    for (;;) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      session.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      base::Result<int> served = session.ServeCalls(INT_MAX);
      session.TakeOutput(&out);
      std::size_t sent = 0;
      if (!out.empty() &&
          (!net::WriteAll(fd, out, &sent).ok() || sent < out.size())) {
        break;
      }
      if (!served.ok()) break;
    }
    // Tell the peer at once; the descriptor itself is closed by Stop after
    // the join, so its number cannot be reused while Stop may still use it.
    (void)::shutdown(fd, SHUT_RDWR);
  }

  const rpc::Methods& methods;
  const rpc::SessionLimits limits;
  base::UniqueFd listener;
  std::string address;
  std::thread acceptor;
  base::Mutex mu;
  bool stopping CHATRPC_GUARDED_BY(mu) = false;
  std::list<Conn> conns CHATRPC_GUARDED_BY(mu);
};

ThreadedServer::ThreadedServer(const rpc::Methods& methods,
                               rpc::SessionLimits limits)
    : impl_(std::make_unique<Impl>(methods, limits)) {}

ThreadedServer::~ThreadedServer() { Stop(); }

base::Status ThreadedServer::Start(std::string_view host, uint16_t port) {
  base::Result<base::UniqueFd> fd = net::Listen(host, port);
  if (!fd.ok()) return fd.status();
  impl_->address = net::LocalAddress(fd->get());
  impl_->listener = std::move(fd.value());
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

}  // namespace chatrpc::testutil
