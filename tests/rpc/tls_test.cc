// TLS end to end: an rpc::Server presenting a throwaway CA's certificates and
// RpcClients checking them; a handshake cut short in either direction at
// many points by a proxy in between; peers that speak clear text or stall;
// both ends closing at once; the certificate reloaded under open
// connections.

#include "rpc/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/net.h"
#include "rpc/rpc_client.h"
#include "rpc/server.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/temp_dir.h"
#include "tests/testutil/test_ca.h"

namespace chatrpc::rpc {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testutil::CertPair;
using testutil::CopyPair;
using testutil::Eventually;
using testutil::Fails;
using testutil::FailsStartingWith;
using testutil::kWait;
using testutil::Succeeds;
using testutil::TestCa;

const TestCa& Ca() { return TestCa::Get(); }

// "localhost:<port>" for the port of a bound address.
std::string Localhost(const std::string& address) {
  return "localhost" + address.substr(address.rfind(':'));
}

// Options that trust the test CA and check nothing else unusual.
TlsClientOptions Trusting() {
  TlsClientOptions o;
  o.caFile = Ca().caFile();
  return o;
}

// Reads until the peer closes or kWait passes; true when it closed.
bool ClosedByPeer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // end of stream, or reset
  }
}

// An echo service over TLS on 127.0.0.1 port 0, its loop on its own
// thread; log lines are kept.
class TlsServer {
 public:
  explicit TlsServer(
      const CertPair& pair,
      std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30)) {
    methods_.Add<std::string, std::string>(
        "Echo.Echo",
        [](const CallInfo&, const std::string& in, std::string& out) {
          out = in;
          return Status();
        });
    ServerOptions options;
    options.tls.certFile = pair.cert;
    options.tls.keyFile = pair.key;
    options.tls.handshakeTimeout = handshakeTimeout;
    server_ = std::make_unique<Server>(methods_, options);
    server_->OnLog([this](std::string_view line) {
      base::MutexLock lock(mu_);
      log_.emplace_back(line);
    });
    listened_ = server_->Listen();
    if (listened_.ok()) server_->Start();
  }

  const Status& listened() const { return listened_; }
  std::string Address() const { return server_->Address(); }
  Server& server() { return *server_; }
  std::vector<std::string> Log() const {
    base::MutexLock lock(mu_);
    return log_;
  }
  // The log lines that start with prefix.
  std::vector<std::string> LogStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : Log()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Runs ReloadTls on the loop thread.
  Status Reload() {
    std::promise<Status> done;
    server_->Post([&] { done.set_value(server_->ReloadTls()); });
    std::future<Status> f = done.get_future();
    if (f.wait_for(kWait) != std::future_status::ready) {
      return Status::Error("reload did not run");
    }
    return f.get();
  }

 private:
  Methods methods_;
  Status listened_;
  mutable base::Mutex mu_;
  std::vector<std::string> log_ CHATRPC_GUARDED_BY(mu_);
  // Last, so that the loop's thread (which logs) ends before the rest goes.
  std::unique_ptr<Server> server_;
};

Status Echo(RpcClient& client, const std::string& text) {
  std::string reply;
  Status s = client.Call("Echo.Echo", text, reply);
  if (s.ok() && reply != text) return Status::Error("echo differs");
  return s;
}

class TlsTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Ca().ok()) << Ca().error(); }
};

TEST_F(TlsTest, CallsFromManyThreadsShareOneConnection) {
  TlsServer server(Ca().localhost());
  ASSERT_THAT(server.listened(), Succeeds());
  auto client = RpcClient::Connect("tcp", server.Address(), Trusting());
  ASSERT_THAT(client, Succeeds());

  // Replies larger than a TLS record, and many small ones, so that reads
  // and writes of several threads interleave on the one connection.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        const std::size_t size = (i % 10 == 0) ? 40000 + t : 10 + i;
        if (!Echo(**client, std::string(size, static_cast<char>('a' + t)))
                 .ok()) {
          ++failures;
        }
      }
    });
  }
  // Asynchronous calls from this thread on top.
  std::atomic<int> asyncDone{0};
  std::vector<std::string> replies(50);
  for (std::string& r : replies) {
    (*client)->CallAsync("Echo.Echo", std::string("async"), r, [&](Status s) {
      if (!s.ok()) ++failures;
      ++asyncDone;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(Eventually([&] { return asyncDone.load() == 50; }));
  EXPECT_EQ(failures.load(), 0);
  for (const std::string& r : replies) EXPECT_EQ(r, "async");
}

// The name checked is the dialled host: an IP address against the
// certificate's addresses, a name against its names (and sent as SNI).
TEST_F(TlsTest, ChecksTheCertificateAgainstWhatWasDialled) {
  struct Case {
    std::string_view name;
    const CertPair& pair;
    std::string host;  // dialled host; the port is the server's
    TlsClientOptions options;
    std::string want;  // the reason after "tls handshake <addr>: "; "" ok
  };
  TlsClientOptions noCa;
  TlsClientOptions insecure;
  insecure.verify = TlsVerify::kOffInsecure;
  TlsClientOptions missingCa = Trusting();
  missingCa.caFile = Ca().dir() + "/missing.pem";
  TlsClientOptions named = Trusting();
  named.serverName = "other.example";
  const Case cases[] = {
      {"trusted, by address", Ca().localhost(), "127.0.0.1", Trusting(), ""},
      {"trusted, by name", Ca().localhost(), "localhost", Trusting(), ""},
      {"the CA is not trusted", Ca().localhost(), "127.0.0.1", noCa,
       "certificate verify failed: unable to get local issuer certificate"},
      {"another host's certificate", Ca().otherHost(), "localhost", Trusting(),
       "certificate verify failed: hostname mismatch"},
      {"another address's certificate", Ca().otherHost(), "127.0.0.1",
       Trusting(), "certificate verify failed: IP address mismatch"},
      {"a name given instead of the host", Ca().otherHost(), "127.0.0.1", named,
       ""},
      {"expired", Ca().expired(), "127.0.0.1", Trusting(),
       "certificate verify failed: certificate has expired"},
      {"checks turned off", Ca().otherHost(), "127.0.0.1", insecure, ""},
      {"a CA file that is not there", Ca().localhost(), "127.0.0.1", missingCa,
       "CA file " + missingCa.caFile + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.pair);
    ASSERT_THAT(server.listened(), Succeeds());
    const std::string port =
        server.Address().substr(server.Address().rfind(':') + 1);
    const std::string address = c.host + ":" + port;
    auto client = RpcClient::Connect("tcp", address, c.options);
    if (c.want.empty()) {
      ASSERT_THAT(client, Succeeds());
      EXPECT_THAT(Echo(**client, "hi"), Succeeds());
    } else {
      EXPECT_THAT(client,
                  Fails(std::string(kTlsHandshake) + address + ": " + c.want));
    }
  }
}

TEST_F(TlsTest, ListenRefusesFilesItCannotUse) {
  const std::string missing = Ca().dir() + "/missing.pem";
  const CertPair good = Ca().localhost();
  struct Case {
    std::string_view name;
    CertPair pair;
    std::string want;
  };
  const Case cases[] = {
      {"no certificate file",
       {missing, good.key},
       "tls certificate " + missing + ": No such file or directory"},
      {"no key file",
       {good.cert, missing},
       "tls key " + missing + ": No such file or directory"},
      {"a key in place of the certificate",
       {good.key, good.key},
       "tls certificate " + good.key + ": "},
      {"another certificate's key",
       {good.cert, Ca().otherHost().key},
       "tls key " + Ca().otherHost().key + ": key values mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(c.pair);
    EXPECT_THAT(server.listened(), FailsStartingWith(c.want));
  }
}

TEST_F(TlsTest, ClearTextAndStalledPeersAreClosedWhileOthersGoOn) {
  // Short, but long enough for a real handshake on a busy machine.
  TlsServer server(Ca().localhost(), std::chrono::seconds(2));
  ASSERT_THAT(server.listened(), Succeeds());
  auto client = RpcClient::Connect("tcp", server.Address(), Trusting());
  ASSERT_THAT(client, Succeeds());

  // A clear-text call's bytes are no TLS record.
  auto clear = net::Dial("tcp", server.Address());
  ASSERT_THAT(clear, Succeeds());
  const std::string call = "\x0d\xff\x81\x03\x01\x01\x07Request";
  std::size_t written = 0;
  ASSERT_THAT(net::WriteAll(clear->get(), call, &written), Succeeds());
  EXPECT_TRUE(ClosedByPeer(clear->get()));
  EXPECT_THAT(Echo(**client, "after clear text"), Succeeds());

  // A peer that connects and says nothing holds its place until the limit.
  auto stalled = net::Dial("tcp", server.Address());
  ASSERT_THAT(stalled, Succeeds());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THAT(Echo(**client, "while one stalls"), Succeeds());
  EXPECT_TRUE(ClosedByPeer(stalled->get()));
  EXPECT_GE(std::chrono::steady_clock::now() - began,
            std::chrono::milliseconds(1900));
  EXPECT_THAT(Echo(**client, "after the stall"), Succeeds());

  // Both came from 127.0.0.1: one line for the address within the minute.
  const std::vector<std::string> lines =
      server.LogStartingWith("TLS handshake from 127.0.0.1:");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" failed: "));
  EXPECT_TRUE(server.LogStartingWith("connection 2 ").empty());
}

// Passes one connection between a client and upstream, but only the first
// limit bytes in one direction: then the client's socket is closed and the
// upstream side is half-closed, and the proxy waits (bounded) for upstream
// to close in turn.
class CutProxy {
 public:
  enum class Cut { kToClient, kToServer };

  CutProxy(std::string upstream, Cut cut, std::size_t limit)
      : upstream_(std::move(upstream)), cut_(cut), limit_(limit) {
    auto fd = net::Listen("127.0.0.1", 0);
    if (fd.ok()) listener_ = std::move(fd).value();
    thread_ = std::jthread([this] { Run(); });
  }
  std::string Address() const { return net::LocalAddress(listener_.get()); }
  // Waits for the proxy to finish; then forwarded() and upstreamClosed()
  // are final.
  void Join() { thread_.join(); }
  // Bytes passed to the client and to the server.
  std::size_t toClient() const { return counts_[0]; }
  std::size_t toServer() const { return counts_[1]; }
  bool upstreamClosed() const { return upstreamClosed_; }

 private:
  void Run() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kWait.count() * 1000)) != 1) return;
    base::UniqueFd client(accept(listener_.get(), nullptr, nullptr));
    auto server = net::Dial("tcp", upstream_);
    if (!client.valid() || !server.ok()) return;
    // Each leg: where bytes come from, where they go, which count they add
    // to (0: to the client, 1: to the server).
    struct Leg {
      int from, to, dir;
    };
    const Leg legs[2] = {{client.get(), server->get(), 1},
                         {server->get(), client.get(), 0}};
    const int cutDir = cut_ == Cut::kToClient ? 0 : 1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd ps[2] = {{legs[0].from, POLLIN, 0}, {legs[1].from, POLLIN, 0}};
      if (poll(ps, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (ps[i].revents == 0) continue;
        const Leg& leg = legs[i];
        const ssize_t n = recv(leg.from, buf, sizeof buf, 0);
        if (n <= 0) return;  // one end closed before the cut
        std::size_t pass = static_cast<std::size_t>(n);
        if (leg.dir == cutDir) pass = std::min(pass, limit_ - counts_[leg.dir]);
        std::size_t written = 0;
        (void)net::WriteAll(leg.to, std::string_view(buf, pass), &written);
        counts_[leg.dir] += written;
        if (leg.dir == cutDir && counts_[leg.dir] == limit_) {
          client.Reset();
          shutdown(server->get(), SHUT_WR);
          upstreamClosed_ = ClosedByPeer(server->get());
          return;
        }
      }
    }
  }

  const std::string upstream_;
  const Cut cut_;
  const std::size_t limit_;
  base::UniqueFd listener_;
  std::size_t counts_[2] = {0, 0};
  bool upstreamClosed_ = false;
  std::jthread thread_;
};

// Cut points across a handshake of about total bytes: inside the first
// record's header, just after it, spread through, and inside the last
// record. A signature's length varies by a byte or two between handshakes,
// so the last point keeps a few bytes' distance from the end.
std::vector<std::size_t> CutPoints(std::size_t total) {
  std::vector<std::size_t> points = {0, 1, 4, 5, 6};
  for (int i = 1; i < 8; ++i) points.push_back(total * i / 8);
  points.push_back(total - 8);
  std::erase_if(points, [&](std::size_t p) { return p >= total; });
  return points;
}

// The bytes one side sends in a whole handshake through the proxy (a close
// follows it at once); 0 when it fails.
std::size_t HandshakeBytes(const std::string& upstream, CutProxy::Cut side) {
  CutProxy whole(upstream, side, std::numeric_limits<std::size_t>::max());
  auto client =
      RpcClient::Connect("tcp", Localhost(whole.Address()), Trusting());
  if (!client.ok()) return 0;
  (void)(*client)->Close();
  whole.Join();
  return side == CutProxy::Cut::kToClient ? whole.toClient() : whole.toServer();
}

TEST_F(TlsTest, HandshakeCutByTheServerSideFailsTheCaller) {
  TlsServer server(Ca().localhost());
  ASSERT_THAT(server.listened(), Succeeds());
  const std::size_t total =
      HandshakeBytes(server.Address(), CutProxy::Cut::kToClient);
  ASSERT_GT(total, 100u);
  for (std::size_t cut : CutPoints(total)) {
    SCOPED_TRACE("server's bytes cut after " + std::to_string(cut));
    CutProxy proxy(server.Address(), CutProxy::Cut::kToClient, cut);
    const std::string address = Localhost(proxy.Address());
    EXPECT_THAT(RpcClient::Connect("tcp", address, Trusting()),
                FailsStartingWith(std::string(kTlsHandshake) + address + ": "));
    proxy.Join();
  }
  auto client = RpcClient::Connect("tcp", server.Address(), Trusting());
  ASSERT_THAT(client, Succeeds());
  EXPECT_THAT(Echo(**client, "still serving"), Succeeds());
}

TEST_F(TlsTest, HandshakeCutByTheCallerIsClosedAtOnce) {
  // The limit is far beyond the proxy's wait: a close seen within that wait
  // comes from the cut itself.
  TlsServer server(Ca().localhost(), std::chrono::minutes(5));
  ASSERT_THAT(server.listened(), Succeeds());
  const std::size_t total =
      HandshakeBytes(server.Address(), CutProxy::Cut::kToServer);
  ASSERT_GT(total, 100u);
  for (std::size_t cut : CutPoints(total)) {
    SCOPED_TRACE("caller's bytes cut after " + std::to_string(cut));
    CutProxy proxy(server.Address(), CutProxy::Cut::kToServer, cut);
    // The caller may or may not see its handshake finish, depending on
    // where the cut falls; what matters is the server's side.
    (void)RpcClient::Connect("tcp", Localhost(proxy.Address()), Trusting());
    proxy.Join();
    EXPECT_TRUE(proxy.upstreamClosed());
  }
  auto client = RpcClient::Connect("tcp", server.Address(), Trusting());
  ASSERT_THAT(client, Succeeds());
  EXPECT_THAT(Echo(**client, "still serving"), Succeeds());
}

TEST_F(TlsTest, BothEndsClosingAtOnceEndEveryCall) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TlsServer server(Ca().localhost());
    ASSERT_THAT(server.listened(), Succeeds());
    auto client = RpcClient::Connect("tcp", server.Address(), Trusting());
    ASSERT_THAT(client, Succeeds());
    std::atomic<int> done{0};
    std::vector<std::string> replies(20);
    for (std::string& r : replies) {
      (*client)->CallAsync("Echo.Echo", std::string(5000, 'z'), r,
                           [&](Status) { ++done; });
    }
    std::thread closer([&] { (void)(*client)->Close(); });
    server.server().Stop();
    closer.join();
    EXPECT_TRUE(Eventually([&] { return done.load() == 20; }));
    EXPECT_THAT((*client)->Close(), Fails(kShutDown));
  }
}

TEST_F(TlsTest, ReloadServesTheNewPairToNewConnectionsOnly) {
  testutil::TempDir dir;
  const CertPair files{dir.path() + "/cert.pem", dir.path() + "/key.pem"};
  CopyPair(Ca().localhost(), files);
  TlsServer server(files);
  ASSERT_THAT(server.listened(), Succeeds());
  auto before = RpcClient::Connect("tcp", server.Address(), Trusting());
  ASSERT_THAT(before, Succeeds());

  CopyPair(Ca().otherHost(), files);
  ASSERT_THAT(server.Reload(), Succeeds());
  EXPECT_THAT(RpcClient::Connect("tcp", server.Address(), Trusting()),
              FailsStartingWith(std::string(kTlsHandshake)));
  TlsClientOptions other = Trusting();
  other.serverName = "other.example";
  auto after = RpcClient::Connect("tcp", server.Address(), other);
  ASSERT_THAT(after, Succeeds());
  EXPECT_THAT(Echo(**before, "old pair"), Succeeds());
  EXPECT_THAT(Echo(**after, "new pair"), Succeeds());

  // A broken file keeps the pair in use.
  std::filesystem::resize_file(files.cert, 10);
  EXPECT_THAT(server.Reload(),
              FailsStartingWith("tls certificate " + files.cert + ": "));
  EXPECT_THAT(RpcClient::Connect("tcp", server.Address(), other), Succeeds());
}

}  // namespace
}  // namespace chatrpc::rpc
