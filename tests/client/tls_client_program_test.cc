// The client program over TLS against the real chat-server: the same
// transcript as in clear text when the certificate checks out, one fatal
// line and status 1 when it does not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/testutil/chat_server_process.h"
#include "tests/testutil/child_process.h"
#include "tests/testutil/temp_dir.h"
#include "tests/testutil/test_ca.h"

namespace chatrpc::client {
namespace {

#ifdef CHAT_SERVER_PATH
using testing::EndsWith;
using testing::MatchesRegex;
using testutil::CertPair;
using testutil::ChatServerProcess;
using testutil::ChildProcess;
using testutil::TestCa;

// Adds a certificate and key to the arguments of the clear-text server, so that TLS is the only
// difference between the two.
std::vector<std::string> TlsServing(const CertPair& pair) {
  std::vector<std::string> args = ChatServerProcess::Serving();
  args.insert(args.end(), {"--tls-cert", pair.cert, "--tls-key", pair.key});
  return args;
}

struct Outcome {
  // An empty status equals neither 0 nor 1, so a run that yields none fails the checks on it.
  std::optional<int> status;
  std::string out, err;
};

// The client with input on standard input and env added, to its end.
Outcome RunClient(const std::vector<std::string>& args,
                  const std::string& input,
                  const std::vector<std::string>& env) {
  ChildProcess c(CHAT_CLIENT_PATH, args, env);
  c.Write(input);
  // Closing standard input gives the client its end of input, so it isn't left waiting for more.
  // The output is taken after Wait, once the client has written all it will.
  c.CloseStdin();
  Outcome r;
  r.status = c.Wait();
  r.out = c.out();
  r.err = c.err();
  return r;
}

// Clock times differ between two runs; everything else must not.
std::string WithoutTimes(const std::string& text) {
  // Each bracketed time is replaced, not removed, so a missing or extra one still shows as a
  // difference: [09:30:00] becomes [time].
  return std::regex_replace(text, std::regex("\\[[0-9:]{8}\\]"), "[time]");
}

TEST(ClientOverTls, ChatsWithTheSameTranscriptAsInClearText) {
  const TestCa& ca = TestCa::Get();
  ASSERT_TRUE(ca.ok()) << ca.error();
  // Each server has its own history and gets the same runs in the same order, so the history shown
  // in the second round must match as well.
  ChatServerProcess clear(CHAT_SERVER_PATH, ChatServerProcess::Serving());
  ChatServerProcess tls(CHAT_SERVER_PATH, TlsServing(ca.localhost()));
  const std::string clearAddr = clear.Address(), tlsAddr = tls.Address();
  // Needed before the port is cut out below: substr throws when rfind finds no colon in an empty
  // address.
  ASSERT_FALSE(clearAddr.empty() || tlsAddr.empty());
  const std::string input = "hello\nsecond line\nquit\n";
  // Twice each, so that the second run shows the first one's history.
  const std::vector<std::string> tlsEnv = {"CHAT_CA_FILE=" + ca.caFile()};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Outcome overClear = RunClient({"alice", clearAddr}, input, {});
    Outcome overTls = RunClient({"alice", "tls://" + tlsAddr}, input, tlsEnv);
    EXPECT_EQ(overClear.status, 0) << overClear.err;
    EXPECT_EQ(overTls.status, 0) << overTls.err;
    EXPECT_EQ(overTls.err, "");
    EXPECT_EQ(WithoutTimes(overTls.out), WithoutTimes(overClear.out));
  }
  // The name in the address is checked as well as the address.
  const std::string byName =
      "tls://localhost" + tlsAddr.substr(tlsAddr.rfind(':'));
  EXPECT_EQ(RunClient({"bob", byName}, "quit\n", tlsEnv).status, 0);
}

TEST(ClientOverTls, ACertificateThatDoesNotCheckOutIsFatal) {
  const TestCa& ca = TestCa::Get();
  ASSERT_TRUE(ca.ok()) << ca.error();
  struct Case {
    std::string_view name;
    const CertPair& pair;
    bool trustCa;
    std::string reason;
  };
  // Each case breaks one thing. The first has a good certificate but the client isn't told of its
  // issuer; the other two trust the CA, which leaves the host name or the expiry as the reason to
  // fail.
  const Case cases[] = {
      {"without CHAT_CA_FILE", ca.localhost(), false,
       "certificate verify failed: unable to get local issuer certificate"},
      {"another host's certificate", ca.otherHost(), true,
       "certificate verify failed: hostname mismatch"},
      {"an expired certificate", ca.expired(), true,
       "certificate verify failed: certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatServerProcess server(CHAT_SERVER_PATH, TlsServing(c.pair));
    const std::string addr = server.Address();
    ASSERT_FALSE(addr.empty());
    const std::string dialled = "localhost" + addr.substr(addr.rfind(':'));
    std::vector<std::string> env;
    if (c.trustCa) env.push_back("CHAT_CA_FILE=" + ca.caFile());
    Outcome r = RunClient({"alice", "tls://" + dialled}, "hello\n", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The pattern must match all of standard error, so it also proves that one line was printed
    // and no more. It begins with a date of ten characters and a time of eight, and the error text
    // follows its colon without a space.
    EXPECT_THAT(r.err, MatchesRegex("[0-9/]{10} [0-9:]{8} Connection error:"
                                    "tls handshake " +
                                    dialled + ": " + c.reason + "\n"));
  }
}

// The accounts file made by `chat-server passwd` from standard input, one
// user at a time.
std::string MakeAccounts(const std::string& dir) {
  const std::string path = dir + "/accounts";
  for (const auto& [user, password] :
       {std::pair<std::string, std::string>{"alice", "alice pw"},
        {"bob", "bob pw"}}) {
    // One process per user, each waited for before the next starts, since both work on the same
    // file. The check below is an EXPECT because ASSERT can't be used in a function that returns a
    // value.
    ChildProcess passwd(CHAT_SERVER_PATH, {"passwd", path, user}, {});
    passwd.Write(password + "\n");
    passwd.CloseStdin();
    EXPECT_EQ(passwd.Wait(), 0) << passwd.err();
  }
  return path;
}

TEST(ClientWithAccounts, JoinsOverTlsWithThePasswordFile) {
  const TestCa& ca = TestCa::Get();
  ASSERT_TRUE(ca.ok()) << ca.error();
  testutil::TempDir dir;
  std::vector<std::string> args = TlsServing(ca.localhost());
  args.insert(args.end(), {"--accounts", MakeAccounts(dir.path())});
  ChatServerProcess server(CHAT_SERVER_PATH, args);
  const std::string addr = server.Address();
  ASSERT_FALSE(addr.empty()) << server.Err();
  const std::string good = dir.path() + "/good", bad = dir.path() + "/bad";
  // Each stream is a temporary, flushed and closed at the end of its statement, so both files are
  // complete before a client reads them.
  std::ofstream(good) << "alice pw\n";
  std::ofstream(bad) << "bob pw\n";
  const std::string caEnv = "CHAT_CA_FILE=" + ca.caFile();

  Outcome joined = RunClient({"alice", "tls://" + addr}, "hello\nquit\n",
                             {caEnv, "CHAT_PASSWORD_FILE=" + good});
  EXPECT_EQ(joined.status, 0) << joined.err;
  EXPECT_THAT(joined.out, testing::StartsWith("Connected as [alice]\n"));
  EXPECT_EQ(joined.out.find("alice pw"), std::string::npos);

  struct Case {
    std::string_view name;
    std::vector<std::string> env;
    std::string text;
  };
  // The password in the first case is the right one for bob, so a refusal shows that it is checked
  // against the user ID given. In the second, standard input is fed by the test, which leaves the
  // client no terminal to ask at.
  const Case cases[] = {
      {"another user's password",
       {caEnv, "CHAT_PASSWORD_FILE=" + bad},
       "wrong user ID or password"},
      {"no password and no terminal", {caEnv}, "authentication required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = RunClient({"alice", "tls://" + addr}, "hello\n", c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex(
                           "[0-9/]{10} [0-9:]{8} Join error:" + c.text + "\n"));
  }
}
#endif

}  // namespace
}  // namespace chatrpc::client
