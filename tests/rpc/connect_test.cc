// Connect as a caller sees it: its failure texts, each address form it
// reaches, and the options on the connected socket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/errno_text.h"
#include "net/net.h"
#include "rpc/async_client.h"
#include "rpc/internal/client_access.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/full_backlog.h"
#include "tests/testutil/rpc_peer.h"
#include "tests/testutil/status_matchers.h"

namespace chatrpc::rpc {
namespace {

using ::chatrpc::testutil::Succeeds;

using base::ErrnoText;
using base::Result;
using internal::ClientAccess;

// Opens a listener just to learn a port number, then lets it close, so a connect to that port is
// refused. This holds as long as nothing else takes the port before the caller uses it.
int ClosedPort() {
  testutil::Listener l;
  return l.port();  // closed when l goes away
}

// Each row fails for a different reason, and the whole text is compared, so a change of wording or
// punctuation in Connect breaks this test.
TEST(Connect, FailureTexts) {
  const std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string_view network;
    std::string address;
    std::string want;
  };
  // The refused row takes its ending from ErrnoText, so it follows the system's wording. Names
  // under .invalid are reserved and never resolve. The udp row has a well-formed address, which
  // leaves the network as the only thing to refuse.
  const Case cases[] = {
      {"tcp", refused, "dial tcp " + refused + ": " + ErrnoText(ECONNREFUSED)},
      {"tcp", "localhost",
       "dial tcp: address localhost: missing port in address"},
      {"tcp", "::1", "dial tcp: address ::1: too many colons in address"},
      {"tcp", "nohost.invalid:8080",
       "dial tcp: lookup nohost.invalid: no such host"},
      {"udp", "localhost:8080", "dial udp: unknown network udp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::unique_ptr<RpcClient>> got =
        RpcClient::Connect(c.network, c.address);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().text(), c.want);
  }
}

// A connection the service's full backlog holds back: Connect gives up at
// its connect timeout, in clear text, before a TLS handshake, and for a
// connection of a call loop alike.
TEST(Connect, GivesUpAtItsConnectTimeout) {
  testutil::FullBacklog backlog;
  // Without a connect that hangs there is nothing to time out, and the checks below would prove
  // nothing.
  if (!backlog.hangs()) {
    GTEST_SKIP() << "this system's loopback does not hold a connect back";
  }
  constexpr std::chrono::milliseconds kTimeout(200);
  const ClientOptions options{.connectTimeout = kTimeout};
  CallLoop loop;
  for (const std::string kind : {"clear text", "tls", "call loop"}) {
    SCOPED_TRACE(kind);
    // Taken before the thread starts, so a slow thread start can only lengthen the measured time
    // and never fail the lower bound below.
    const auto before = std::chrono::steady_clock::now();
    // Connect runs on its own thread so that the wait for it can be bounded. The explicit Status
    // return type lets the three branches, whose clients differ in type, share one future.
    auto f = std::async(std::launch::async, [&]() -> Status {
      if (kind == "tls") {
        return RpcClient::Connect("tcp", backlog.address(), TlsClientOptions{},
                                  options)
            .status();
      }
      if (kind == "call loop") {
        return AsyncClient::Connect(loop, "tcp", backlog.address(), options)
            .status();
      }
      return RpcClient::Connect("tcp", backlog.address(), options).status();
    });
    if (f.wait_for(testutil::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "Connect did not give up";
      // Returning would hang as well, since the destructor of a future from std::async waits for
      // its thread.
      std::abort();  // the connecting thread still uses this frame
    }
    EXPECT_EQ(f.get(), Status::Error(std::string("dial tcp ")
                                         .append(backlog.address())
                                         .append(": i/o timeout")));
    // Proves the full 200 ms were waited out, not that Connect failed early; the bounded wait
    // above is the upper limit.
    EXPECT_GE(std::chrono::steady_clock::now() - before, kTimeout);
  }
}

TEST(Connect, ReachesEachAddressForm) {
  testutil::Listener v4;
  testutil::Listener v6(AF_INET6);
  const std::string port = std::to_string(v4.port());
  struct Case {
    std::string address;
    testutil::Listener& server;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, v4},
      {"localhost:" + port, v4},
      // Whichever loopback family the resolver lists first, v4 answers.
      {":" + port, v4},
      {"[::1]:" + std::to_string(v6.port()), v6},
      // All-zero addresses stand for this machine too.
      {"0.0.0.0:" + port, v4},
      {"[::]:" + std::to_string(v6.port()), v6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Result<std::unique_ptr<RpcClient>> got =
        RpcClient::Connect("tcp", c.address);
    ASSERT_THAT(got, Succeeds());
    // Accepting on the row's own listener shows which server was reached, and takes the connection
    // off the queue before the next row.
    EXPECT_TRUE(c.server.Accept().valid());
  }
}

TEST(Connect, SetsNoDelayAndKeepAlive) {
  testutil::Listener l;
  Result<std::unique_ptr<RpcClient>> client =
      RpcClient::Connect("tcp", l.address());
  ASSERT_THAT(client, Succeeds());
  const int fd = ClientAccess::Fd(**client);
  struct Case {
    std::string_view name;
    int level, option, want;  // for on/off options, 1 stands for any "on"
  };
  // Together the last three values mean a silent peer is given up after about 15 + 9 * 15 = 150
  // seconds.
  const Case cases[] = {
      {"no-delay", IPPROTO_TCP, TCP_NODELAY, 1},
      {"keep-alive", SOL_SOCKET, SO_KEEPALIVE, 1},
      {"idle seconds", IPPROTO_TCP, TCP_KEEPIDLE, 15},
      {"interval seconds", IPPROTO_TCP, TCP_KEEPINTVL, 15},
      {"probes", IPPROTO_TCP, TCP_KEEPCNT, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int value = 0;
    socklen_t len = sizeof value;
    ASSERT_EQ(getsockopt(fd, c.level, c.option, &value, &len), 0)
        << ErrnoText(errno);
    // A system may report an enabled option as any nonzero number: 4 becomes 1 here, and 0 stays
    // 0. Rows that want 15 or 9 are compared exactly.
    if (c.want == 1) value = value != 0;
    EXPECT_EQ(value, c.want);
  }
}

}  // namespace
}  // namespace chatrpc::rpc
