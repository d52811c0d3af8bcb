/*
 * Relays bytes between pairs of sockets on a single thread that polls the listener and both ends
 * of each pair. Cut and Restore leave a numbered request under mu and wait for the thread to
 * report that number as applied. The pairs are local to the thread and need no lock, and the port
 * is set before the thread starts, so it can be read without one.
 */
#include "tests/testutil/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "net/net.h"
#include "tests/testutil/eventually.h"

namespace chatrpc::testutil {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// How often the proxy's thread looks at what the test asked for.
constexpr int kTickMs = 10;

}  // namespace

struct TcpProxy::Impl {
  struct Pair {
    base::UniqueFd in, out;  // from the client, to the target
  };

  explicit Impl(int targetPort) : target(targetPort) {
    listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener.get(), 64) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) !=
            0) {
      // Port stays 0 and no thread starts, which is how Address() and the destructor recognize
      // this state.
      listener.Reset();
      return;
    }
    // getsockname has replaced the requested port 0 in a with the one the kernel chose.
    port = ntohs(a.sin_port);
    thread = std::thread([this] { Run(); });
  }

  // Sets cut and waits until the thread has acted on it.
  void Want(bool cutNow) {
    base::MutexLock lock(mu);
    cut = cutNow;
    // Each request gets its own number: if asked was 3, this one waits for applied to reach 4, so
    // an earlier request's completion can't satisfy it.
    const uint64_t want = ++asked;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (applied < want && std::chrono::steady_clock::now() < deadline) {
      (void)changed.WaitUntil(mu, deadline);
    }
  }

  void Run() {
    std::vector<Pair> pairs;
    char buf[64 * 1024];
    while (true) {
      bool cutNow = false;
      {
        // Read once per round. An idle poll lasts at most kTickMs, so a request or a stop is
        // noticed within about 10 ms.
        base::MutexLock lock(mu);
        if (stopping) return;
        cutNow = cut;
        if (applied != asked) {
          // Destroying the pairs closes both sockets of each. This comes before applied is raised,
          // so Cut() can't see its request applied while old connections are still open.
          if (cutNow) pairs.clear();
          applied = asked;
          changed.SignalAll();
        }
      }
      // Slot 0 is the listener; pair k takes slots 2k+1 and 2k+2.
      std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.in.get(), POLLIN, 0});
        fds.push_back({p.out.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), kTickMs) <= 0) continue;
      std::vector<bool> closed(pairs.size(), false);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Undoes that layout: slots 3 and 4 both give pair 1.
        Pair& p = pairs[(i - 1) / 2];
        const int from = fds[i].fd;
        const int to = from == p.in.get() ? p.out.get() : p.in.get();
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        std::size_t written = 0;
        // End of stream or an error in either direction ends the whole pair. Testing n first keeps
        // a negative count from being cast to a huge size.
        if (n <= 0 ||
            !net::WriteAll(to,
                           std::string_view(buf, static_cast<std::size_t>(n)),
                           &written)
                 .ok() ||
            written != static_cast<std::size_t>(n)) {
          closed[(i - 1) / 2] = true;
        }
      }
      // Erasing waits until all slots are handled, since they index into pairs, and goes from the
      // back so that the remaining indexes hold: with 0 and 2 closed, 2 goes first and 0 is still
      // 0.
      for (std::size_t i = pairs.size(); i-- > 0;) {
        if (closed[i]) pairs.erase(pairs.begin() + static_cast<long>(i));
      }
      // Accepting comes last because a new pair has no slot in this round's fds; it is polled from
      // the next round on.
      if (fds[0].revents & POLLIN) {
        base::UniqueFd in(
            ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!in.valid() || cutNow) continue;  // a cut connection ends at once
        base::UniqueFd out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = Loopback(target);
        if (::connect(out.get(), reinterpret_cast<const sockaddr*>(&a),
                      sizeof a) != 0) {
          // Both descriptors close on leaving the scope, so the client sees its connection
          // accepted and then ended.
          continue;
        }
        pairs.push_back(Pair{std::move(in), std::move(out)});
      }
    }
  }

  const int target;
  int port = 0;
  base::UniqueFd listener;
  base::Mutex mu;
  base::CondVar changed;
  bool stopping CHATRPC_GUARDED_BY(mu) = false;
  bool cut CHATRPC_GUARDED_BY(mu) = false;
  uint64_t asked CHATRPC_GUARDED_BY(mu) = 0;
  // Equal to asked once the thread has acted on the latest request.
  uint64_t applied CHATRPC_GUARDED_BY(mu) = 0;
  std::thread thread;
};

TcpProxy::TcpProxy(int targetPort)
    : impl_(std::make_unique<Impl>(targetPort)) {}

TcpProxy::~TcpProxy() {
  {
    base::MutexLock lock(impl_->mu);
    impl_->stopping = true;
  }
  // Joined with mu released, because Run needs it to see stopping, and before impl_ goes, because
  // the thread uses its members.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TcpProxy::Address() const {
  if (impl_->port == 0) return "";
  return "127.0.0.1:" + std::to_string(impl_->port);
}

void TcpProxy::Cut() { impl_->Want(true); }

void TcpProxy::Restore() { impl_->Want(false); }

}  // namespace chatrpc::testutil
