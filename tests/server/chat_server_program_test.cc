// The chat-server program as a user runs it: command line, log lines, exit
// statuses and signals.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "rpc/rpc_client.h"
#include "server/chat_service.h"
#include "server/options.h"
#include "server/store.h"
#include "tests/server/program.h"
#include "tests/server/redis_server.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/chat_server_process.h"
#include "tests/testutil/child_process.h"
#include "tests/testutil/rpc_peer.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {
namespace {

using ::chatrpc::testutil::Succeeds;

using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using testutil::ReadFile;
using testutil::TempDir;

TEST(ChatServerProgram, HelpPrintsTheUsage) {
  Program p({"--help"});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Out(), Usage());
  EXPECT_THAT(p.Out(), HasSubstr("--idle-timeout SECONDS"));
  EXPECT_EQ(p.Err(), "");
}

TEST(ChatServerProgram, VersionPrintsTheProjectVersion) {
  Program p({"--version"});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_THAT(p.Out(), MatchesRegex("chat-server [0-9]+\\.[0-9]+\\.[0-9]+"
                                    "( \\(commit [0-9a-f]+\\))?\n"));
  EXPECT_EQ(p.Err(), "");
}

// The service manager's side of the notification protocol: a datagram
// socket named by NOTIFY_SOCKET. With WATCHDOG_USEC at 100 ms the service
// says READY=1 once it listens, then pings every 50 ms from its loop.
TEST(ChatServerProgram, TellsTheServiceManagerItIsReadyAndAlive) {
  TempDir dir;
  const std::string socketPath = dir.path() + "/notify";
  base::UniqueFd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(manager.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  ASSERT_EQ(
      ::bind(manager.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
      0);

  testutil::ChildProcess server(
      CHAT_SERVER_BIN,
      {"--listen", "127.0.0.1:0", "--port-file", dir.path() + "/port"},
      {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=100000"});
  ASSERT_TRUE(server.started());
  // The next datagram, or "" when none came within kWait.
  auto next = [&manager]() -> std::string {
    pollfd p{manager.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kWait.count() * 1000)) != 1) return "";
    char buf[512];
    const ssize_t n = ::recv(manager.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  };
  const std::string ready = next();
  // READY comes after the listener is open, so the port file is there.
  const std::string address = ReadFile(dir.path() + "/port");
  EXPECT_EQ(ready, "READY=1\nSTATUS=listening on " +
                       address.substr(0, address.size() - 1));
  EXPECT_EQ(next(), "WATCHDOG=1");
  EXPECT_EQ(next(), "WATCHDOG=1");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

TEST(ChatServerProgram, BadCommandLineExitsWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  const Case cases[] = {
      {{"--listen", "127.0.0.1:0", "--bogus"}, "unknown argument --bogus"},
      // Once listened on the port number's low 16 bits.
      {{"--listen", "127.0.0.1:100000"},
       "--listen: address 127.0.0.1:100000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Program p(c.args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_EQ(p.Out(), "");
    EXPECT_EQ(p.Err(), "chat-server: " + c.why +
                           "\n"
                           "Try 'chat-server --help'.\n");
  }
}

// Serves a client, then stops on the signal with status 0.
TEST(ChatServerProgram, ServesUntilSignalled) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Program q({"--listen=127.0.0.1:0", "--port-file", "{dir}/port"});
    ASSERT_TRUE(q.started());
    const std::string address = q.Address();
    ASSERT_THAT(address, MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));

    base::Result<std::unique_ptr<rpc::RpcClient>> client =
        rpc::RpcClient::Connect("tcp", address);
    ASSERT_THAT(client, Succeeds());
    std::vector<chat::Message> history;
    EXPECT_EQ(
        testutil::BoundedCall(**client, kJoin, std::string("alice"), history),
        base::Status());

    q.Signal(sig);
    EXPECT_EQ(q.Wait(), 0);
    EXPECT_EQ(q.Out(), "");
    const std::string err = q.Err();
    const std::string stamp =
        "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_THAT(err,
                ContainsRegex("^" + stamp + "listening on " + address + "\n"));
    EXPECT_THAT(err, HasSubstr("connection 1: \"alice\" joined (1 users)\n"));
    EXPECT_THAT(err,
                HasSubstr("stopping on signal " + std::to_string(sig) + "\n"));
  }
}

// The resident memory of process pid, in bytes; -1 when it cannot be read.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stoll(line.substr(6)) * 1024;  // given in kB
    }
  }
  return -1;
}

// Peers that pipeline Joins against a large history and never read their
// replies: each holds the service to its output limit (1 MiB and one reply),
// whatever it pipelines, and the service's memory stays within 3 MiB of
// what it held before them.
TEST(ChatServerProgram, PeersThatNeverReadHoldOnlyTheirOutputLimit) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory and quarantine dwarf the "
                  "service's own";
#endif
#endif
  Program p({"--listen=127.0.0.1:0", "--port-file", "{dir}/port", "--quiet",
             "--send-rate", "0"});
  ASSERT_TRUE(p.started());
  const std::string address = p.Address();
  ASSERT_FALSE(address.empty());

  // A history of 100 messages of 2,600 bytes: each Join's reply is about
  // the 256 KiB that a reply may carry.
  base::Result<std::unique_ptr<rpc::RpcClient>> writer =
      rpc::RpcClient::Connect("tcp", address);
  ASSERT_THAT(writer, Succeeds());
  std::vector<chat::Message> history;
  ASSERT_EQ(
      testutil::BoundedCall(**writer, kJoin, std::string("writer"), history),
      base::Status());
  for (int i = 0; i < 100; ++i) {
    bool ok = false;
    chat::Message m{
        "writer", std::string(2600, static_cast<char>('a' + i % 26)), {}};
    const base::Status sent =
        testutil::BoundedCall(**writer, kSendMessage, m, ok);
    ASSERT_TRUE(sent.ok()) << sent.text();
  }
  const int64_t before = ResidentBytes(p.pid());
  ASSERT_GT(before, 0);

  std::vector<base::UniqueFd> peers;
  for (int k = 0; k < 3; ++k) {
    // 400 Joins: about 100 MiB of replies, far more than the sockets'
    // buffers take.
    testutil::StreamBytes calls;
    for (uint64_t seq = 0; seq < 400; ++seq) {
      calls.Call(kJoin, seq, std::string("peer") + std::to_string(k));
    }
    base::UniqueFd fd = testutil::Dial(address);
    ASSERT_TRUE(fd.valid());
    std::size_t sent = 0;
    const std::string bytes = calls.Take();
    ASSERT_TRUE(net::WriteAll(fd.get(), bytes, &sent).ok());
    ASSERT_EQ(sent, bytes.size());
    peers.push_back(std::move(fd));
  }
  // The service serves until every peer's socket buffers are full; its peak
  // over two seconds is what counts.
  int64_t peak = 0;
  for (int i = 0; i < 40; ++i) {
    peak = std::max(peak, ResidentBytes(p.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(peak - before, int64_t{3} << 20)
      << "before " << before << " bytes, peak " << peak << " bytes";
}

// The address is taken: one line saying so, even with --quiet, status 1.
TEST(ChatServerProgram, AddressInUseExitsWithOne) {
  testutil::Listener holder;
  const std::string& address = holder.address();

  Program p({"--quiet", "--listen", address});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Out(), "");
  EXPECT_THAT(p.Err(), MatchesRegex("[0-9/]{10} [0-9:]{8} listen tcp " +
                                    address + ": Address already in use\n"));
}

TEST(ChatServerProgram, QuietLogsNothing) {
  Program p(
      {"--quiet", "--listen", "127.0.0.1:0", "--port-file", "{dir}/port"});
  ASSERT_TRUE(p.started());
  const std::string address = p.Address();
  ASSERT_FALSE(address.empty());
  base::Result<std::unique_ptr<rpc::RpcClient>> client =
      rpc::RpcClient::Connect("tcp", address);
  ASSERT_TRUE(client.ok());
  std::vector<chat::Message> history;
  EXPECT_EQ(testutil::BoundedCall(**client, kJoin, std::string(""), history),
            base::Status::Error(std::string(kEmptyUserID)));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Err(), "");
}

// A client joined as user on the running program at address.
struct Client {
  Client(const std::string& address, std::string id) : user(std::move(id)) {
    base::Result<std::unique_ptr<rpc::RpcClient>> c =
        rpc::RpcClient::Connect("tcp", address);
    EXPECT_THAT(c, Succeeds());
    if (c.ok()) rpc = std::move(c).value();
  }
  // The history, as (UserID, Content) pairs; a failure fails the test.
  std::vector<std::pair<std::string, std::string>> Join() {
    std::vector<chat::Message> history;
    EXPECT_EQ(testutil::BoundedCall(*rpc, kJoin, user, history),
              base::Status());
    std::vector<std::pair<std::string, std::string>> out;
    for (const chat::Message& m : history)
      out.emplace_back(m.UserID, m.Content);
    return out;
  }
  base::Status Send(const std::string& text) {
    bool ok = false;
    return testutil::BoundedCall(*rpc, kSendMessage,
                                 chat::Message{user, text, codec::Time()}, ok);
  }
  std::unique_ptr<rpc::RpcClient> rpc;
  std::string user;
};

// A logging chat-server whose standard error is a pipe the test holds: the
// read end stays here, the write end goes to the service only.
class PipeLoggedServer {
 public:
  PipeLoggedServer() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    readEnd = base::UniqueFd(fds[0]);
    base::UniqueFd writeEnd(fds[1]);
    process_.emplace(CHAT_SERVER_BIN,
                     std::vector<std::string>{"--listen", "127.0.0.1:0",
                                              "--port-file", "{dir}/port"},
                     writeEnd.get());
    address = process_->Address();
  }
  testutil::ChatServerProcess& process() { return *process_; }

  base::UniqueFd readEnd;
  std::string address;  // empty when the server did not start

 private:
  std::optional<testutil::ChatServerProcess> process_;
};

// Once the log's reader has gone, a line costs one failed write: the service
// goes on answering and stops on SIGTERM with status 0 (it once died of
// SIGPIPE, status 141, at the first line after the reader left).
TEST(ChatServerProgram, LogReaderThatExitsCostsNothing) {
  PipeLoggedServer server;
  const std::string& address = server.address;
  ASSERT_FALSE(address.empty());
  server.readEnd.Reset();

  Client alice(address, "alice");
  EXPECT_EQ(alice.Join().size(), 0u);
  Client bob(address, "bob");
  EXPECT_EQ(bob.Join().size(), 1u);  // alice's notice
  EXPECT_EQ(alice.Send("still here"), base::Status());
  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().Wait(), 0);
}

// A log reader that never reads fills the pipe; the service must not wait
// for it. After 2,000 logged events a Join is answered within 1 s (the loop
// once blocked writing the log after about 1,400 lines).
TEST(ChatServerProgram, StalledLogReaderDoesNotHoldUpCalls) {
  PipeLoggedServer server;
  const std::string& address = server.address;
  ASSERT_FALSE(address.empty());

  Client alice(address, "alice");
  ASSERT_NE(alice.rpc, nullptr);
  // Each Join and each Leave logs one line.
  for (int i = 0; i < 1000; ++i) {
    // Named results: g++ 12 at -O3 took a temporary Status in the assertion
    // for one used uninitialized.
    std::vector<chat::Message> history;
    const base::Status joined =
        testutil::BoundedCall(*alice.rpc, kJoin, alice.user, history);
    ASSERT_TRUE(joined.ok()) << joined.text() << " at event " << 2 * i;
    bool left = false;
    const base::Status leaving =
        testutil::BoundedCall(*alice.rpc, kLeave, alice.user, left);
    ASSERT_TRUE(leaving.ok()) << leaving.text() << " at event " << 2 * i + 1;
  }

  // Declared before the client, whose end may still complete the call.
  std::vector<chat::Message> history;
  std::promise<base::Status> joined;
  base::Result<std::unique_ptr<rpc::RpcClient>> bob =
      rpc::RpcClient::Connect("tcp", address);
  ASSERT_THAT(bob, Succeeds());
  (*bob)->CallAsync(kJoin, std::string("bob"), history,
                    [&joined](base::Status s) { joined.set_value(s); });
  std::future<base::Status> answer = joined.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)),
            std::future_status::ready);
  EXPECT_EQ(answer.get(), base::Status());
  (void)(*bob)->Close();

  server.process().Signal(SIGTERM);
  EXPECT_EQ(server.process().Wait(), 0);
}

// Messages whose send was answered are in the history after a restart,
// whether the service was stopped by a signal (which records who was still
// there) or killed outright.
TEST(ChatServerProgram, StoredMessagesSurviveARestart) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  TempDir dir;
  const std::string store = dir.path() + "/chat.db";
  const std::vector<std::string> args = {
      "--listen", "127.0.0.1:0", "--port-file", "{dir}/port", "--store", store};
  {
    Program p(args);
    ASSERT_TRUE(p.started());
    Client alice(p.Address(), "alice");
    ASSERT_TRUE(alice.rpc);
    EXPECT_EQ(alice.Join(), Lines());
    ASSERT_EQ(alice.Send("before a signal"), base::Status());
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  const Lines afterSignal = {{"SYSTEM", "alice joined the chat"},
                             {"alice", "before a signal"},
                             {"SYSTEM", "alice disconnected"}};
  {
    Program p(args);
    ASSERT_TRUE(p.started());
    Client bob(p.Address(), "bob");
    ASSERT_TRUE(bob.rpc);
    EXPECT_EQ(bob.Join(), afterSignal);
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(bob.Send("before a kill " + std::to_string(i)), base::Status());
    }
    p.Signal(SIGKILL);
    EXPECT_EQ(p.Wait(), 128 + SIGKILL);
  }
  Lines want = afterSignal;
  want.push_back({"SYSTEM", "bob joined the chat"});
  for (int i = 0; i < 20; ++i) {
    want.push_back({"bob", "before a kill " + std::to_string(i)});
  }
  Program p(args);
  ASSERT_TRUE(p.started());
  Client carol(p.Address(), "carol");
  ASSERT_TRUE(carol.rpc);
  EXPECT_EQ(carol.Join(), want);
}

// A store the service cannot use: one line naming it and why, status 1 before
// listening, and the file as it was. A store in use by a running service is
// one of them.
TEST(ChatServerProgram, BadStoreExitsWithOne) {
  TempDir dir;
  const std::string text = dir.path() + "/notes.txt";
  { std::ofstream(text) << "not a database\n"; }
  const std::string busy = dir.path() + "/chat.db";
  Program first({"--listen", "127.0.0.1:0", "--port-file", "{dir}/port",
                 "--store", busy});
  ASSERT_TRUE(first.started());
  ASSERT_FALSE(first.Address().empty());
  struct Case {
    std::string path, cause;
  };
  for (const Case& c : {Case{text, std::string(kStoreNotSQLite)},
                        Case{busy, std::string(kStoreInUse)}}) {
    SCOPED_TRACE(c.path);
    const std::string before = ReadFile(c.path);
    Program p({"--quiet", "--listen", "127.0.0.1:0", "--store", c.path});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_THAT(p.Err(), MatchesRegex("[0-9/]{10} [0-9:]{8} store " + c.path +
                                      ": " + c.cause + "\n"));
    EXPECT_EQ(ReadFile(c.path), before);
  }
  // The first service goes on serving its store.
  Client alice(first.Address(), "alice");
  ASSERT_TRUE(alice.rpc);
  EXPECT_EQ(alice.Join().size(), 0u);
  EXPECT_EQ(alice.Send("served"), base::Status());
}

// An accounts file that does not parse: one line naming it and the line,
// status 1 before listening; passwd refuses a user ID Join would refuse.
TEST(ChatServerProgram, BadAccountsFileExitsWithOne) {
  TempDir dir;
  const std::string path = dir.path() + "/accounts";
  auto passwd = [&](const std::string& user) {
    testutil::ChildProcess c(FindProgram(CHAT_SERVER_BIN),
                             {"passwd", path, user}, {});
    c.Write("pw\n");
    c.CloseStdin();
    const std::optional<int> status = c.Wait();
    return std::make_pair(status, c.err());
  };
  ASSERT_EQ(passwd("alice"),
            std::make_pair(std::optional<int>(0), std::string()));
  EXPECT_EQ(passwd("SyStem"),
            std::make_pair(std::optional<int>(1),
                           std::string("chat-server: user ID \"SYSTEM\" is "
                                       "reserved\n")));
  { std::ofstream(path, std::ios::app) << "bob:not a hash\n"; }
  Program p({"--quiet", "--listen", "127.0.0.1:0", "--accounts", path});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_THAT(p.Err(), MatchesRegex("[0-9/]{10} [0-9:]{8} accounts " + path +
                                    ":2: not a password hash\n"));
}

// A Redis that wants a password: the right one serves, a wrong one stops
// the start with Redis' words and status 1.
TEST(ChatServerProgram, AuthenticatesToRedis) {
  RedisServer redis;
  Reply set = redis.Command({"CONFIG", "SET", "requirepass", "s3cret"});
  ASSERT_TRUE(set && set->type == REDIS_REPLY_STATUS);
  TempDir dir;
  const std::string right = dir.path() + "/right",
                    wrong = dir.path() + "/wrong";
  std::ofstream(right) << "s3cret\n";
  std::ofstream(wrong) << "guess\n";

  Program bad({"--quiet", "--listen", "127.0.0.1:0", "--redis", redis.Address(),
               "--redis-password-file", wrong});
  ASSERT_TRUE(bad.started());
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_THAT(bad.Err(), MatchesRegex("[0-9/]{10} [0-9:]{8} redis " +
                                      redis.Address() + ": WRONGPASS.*\n"));
  EXPECT_THAT(bad.Err(), testing::Not(HasSubstr("guess")));

  Program good({"--listen", "127.0.0.1:0", "--port-file", "{dir}/port",
                "--redis", redis.Address(), "--redis-password-file", right});
  ASSERT_TRUE(good.started());
  ASSERT_FALSE(good.Address().empty()) << good.Err();
  Client alice(good.Address(), "alice");
  ASSERT_TRUE(alice.rpc);
  EXPECT_EQ(alice.Join().size(), 0u);
  EXPECT_EQ(alice.Send("over an authenticated Redis"), base::Status());
}

}  // namespace
}  // namespace chatrpc::server
