/*
 * Runs one accepting thread and one serving thread per connection, with mu_ guarding the recorded
 * calls, the descriptors and the closed count they share. A call is decoded from the socket,
 * recorded, handed to the handler, and its answer is gathered in a sink that goes out in one
 * flush. A recorded call or an ended connection signals changed_, on which the two wait methods
 * sleep. Teardown depends on its order: the acceptor is joined before the serving threads, because
 * it is what adds them.
 */
#include "tests/testutil/scripted_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "net/net.h"
#include "tests/testutil/rpc_peer.h"

namespace chatrpc::testutil {
namespace {

using base::Status;

// Gathers a whole reply and sends it at once, as a service should: a header
// and its value in two sends would meet the client's delayed acknowledgement.
class GatheringSink : public codec::ByteSink {
 public:
  explicit GatheringSink(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override {
    pending_.append(bytes);
    return {};
  }
  Status Flush() {
    // An ok status with bytes left over becomes an error here, so Serve ends the connection on a
    // short write. The size check has to come before the clear.
    std::size_t sent = 0;
    Status s = net::WriteAll(fd_, pending_, &sent);
    if (s.ok() && sent < pending_.size()) s = Status::Error("nothing taken");
    pending_.clear();
    return s.Prefixed("peer write: ");
  }

 private:
  // Borrowed; the peer's connections_ owns the descriptor.
  int fd_;
  std::string pending_;
};

}  // namespace

Answer Succeed(const ReceivedCall&) { return {}; }

ScriptedPeer::ScriptedPeer(Handler handler) : handler_(std::move(handler)) {
  base::Result<base::UniqueFd> listener = net::Listen("127.0.0.1", 0);
  if (!listener.ok()) {
    ADD_FAILURE() << "scripted peer cannot listen: "
                  << listener.status().text();
    // The address stays well formed although nothing was bound. No acceptor starts, so the
    // destructor's valid() and joinable() checks skip both steps.
    addr_ = "127.0.0.1:1";
    return;
  }
  listener_ = std::move(listener.value());
  addr_ = net::LocalAddress(listener_.get());
  acceptor_ = std::jthread([this] { AcceptLoop(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    // The flag and the shutdowns share one critical section. A connection accepted meanwhile is
    // either already in connections_ and shut down here, or its acceptor sees stopping_ and closes
    // it.
    base::MutexLock lock(mu_);
    stopping_ = true;
    // shutdown, not close: it wakes the threads blocked on these sockets.
    for (const base::UniqueFd& fd : connections_)
      ::shutdown(fd.get(), SHUT_RDWR);
  }
  if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::jthread> servers;
  {
    // Taken out under the lock but joined without it: Serve locks mu_ as it ends, so joining while
    // holding mu_ would deadlock.
    base::MutexLock lock(mu_);
    servers.swap(servers_);
  }
  servers.clear();  // joins
}

void ScriptedPeer::AcceptLoop() {
  for (int connection = 0;; ++connection) {
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listener was shut down
    }
    base::MutexLock lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // The descriptor stays open until the peer is destroyed, even after Serve has ended. Its
    // number therefore can't be reused while Serve or the destructor still calls shutdown on it.
    connections_.emplace_back(fd);
    servers_.emplace_back([this, connection, fd] { Serve(connection, fd); });
  }
}

void ScriptedPeer::Serve(int connection, int fd) {
  FdSource source(fd);
  GatheringSink sink(fd);
  codec::ValueDecoder decoder(source);
  codec::ValueEncoder encoder(sink);
  for (;;) {
    // A fresh call each round, so no field carries over from the previous one.
    ReceivedCall call;
    call.connection = connection;
    if (!decoder.ReadValue(call.header).ok()) break;
    const bool isSend = call.header.ServiceMethod == "ChatServer.SendMessage";
    // The argument's type follows from the method name alone: "ChatServer.Leave", like any name
    // other than SendMessage's, is read as a string.
    Status s = isSend ? decoder.ReadValue(call.message)
                      : decoder.ReadValue(call.userID);
    if (!s.ok()) break;
    {
      // Recorded before the handler runs, so WaitForCalls may return before the answer is sent,
      // and a call answered by hanging up still counts. The lock is released first, which lets a
      // handler use calls().
      base::MutexLock lock(mu_);
      calls_.push_back(call);
      changed_.SignalAll();
    }
    Answer answer = handler_(call);
    if (answer.hangUp) break;
    rpc::Response header{call.header.ServiceMethod, call.header.Seq,
                         answer.error};
    if (!encoder.WriteValue(header).ok()) break;
    // A value follows the header even when answer.error is set; both wait in the sink until Flush.
    const bool listReply =
        call.header.ServiceMethod == "ChatServer.Join" ||
        call.header.ServiceMethod == "ChatServer.GetMessages";
    s = listReply ? encoder.WriteValue(answer.messages)
                  : encoder.WriteValue(answer.reply);
    if (!s.ok() || !sink.Flush().ok()) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  base::MutexLock lock(mu_);
  ++closedConnections_;
  changed_.SignalAll();
}

std::vector<ReceivedCall> ScriptedPeer::calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

std::vector<ReceivedCall> ScriptedPeer::calls(
    std::string_view serviceMethod) const {
  std::vector<ReceivedCall> out;
  // calls() returns a copy, so moving elements out of it leaves calls_ intact.
  for (ReceivedCall& c : calls()) {
    if (c.header.ServiceMethod == serviceMethod) out.push_back(std::move(c));
  }
  return out;
}

bool ScriptedPeer::WaitForCalls(std::string_view serviceMethod, size_t n,
                                std::chrono::milliseconds timeout) {
  // One deadline for the whole wait, so wakeups caused by other methods' calls don't extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  for (;;) {
    size_t seen = 0;
    for (const ReceivedCall& c : calls_) {
      if (c.header.ServiceMethod == serviceMethod) ++seen;
    }
    // Tested before the deadline, so a call that arrives just as time runs out still counts; n of
    // 0 succeeds at once.
    if (seen >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)changed_.WaitUntil(mu_, deadline);  // re-checked above
  }
}

bool ScriptedPeer::WaitForClosedConnections(int n,
                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  base::MutexLock lock(mu_);
  while (closedConnections_ < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    (void)changed_.WaitUntil(mu_, deadline);  // re-checked above
  }
  return true;
}

int64_t UtcSeconds(int year, int month, int day, int hour, int minute,
                   int second) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm reads the
  // fields as UTC whatever the local time zone, and kUnixEpoch moves the result to the codec's own
  // origin.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return codec::Time::kUnixEpoch + ::timegm(&tm);
}

}  // namespace chatrpc::testutil
