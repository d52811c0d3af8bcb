// chat-server with --tls-cert and --tls-key: files it cannot use refuse the
// start; SIGHUP serves a renewed certificate to new connections and keeps
// the old one when the new files are broken.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat/protocol.h"
#include "net/net.h"
#include "rpc/rpc_client.h"
#include "server/options.h"
#include "tests/server/program.h"
#include "tests/testutil/eventually.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/test_ca.h"

namespace chatrpc::server {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testutil::CertPair;
using testutil::Eventually;
using testutil::Fails;
using testutil::Succeeds;
using testutil::TestCa;

// Two kinds of refusal are told apart by exit status: files that do not work together or cannot be
// read give 1 with one line on standard error, an incomplete pair of options gives 2.
TEST(ChatServerTls, FilesItCannotUseRefuseTheStart) {
  const TestCa& ca = TestCa::Get();
  ASSERT_TRUE(ca.ok()) << ca.error();
  const std::string missing = ca.dir() + "/missing.pem";
  struct Case {
    std::string_view name;
    CertPair pair;
    // This text becomes part of a regular expression, hence the escaped parentheses in the second
    // case.
    std::string line;  // after the time stamp
  };
  const Case cases[] = {
      {"no certificate file",
       {missing, ca.localhost().key},
       "tls certificate " + missing + ": No such file or directory"},
      {"another certificate's key",
       {ca.localhost().cert, ca.otherHost().key},
       "tls key " + ca.otherHost().key +
           ": key values mismatch \\(x509 certificate routines\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Program p({"--quiet", "--listen", "127.0.0.1:0", "--tls-cert", c.pair.cert,
               "--tls-key", c.pair.key});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.Wait(), 1);
    // MatchesRegex has to match the whole text, so a second line on standard error fails the test
    // as much as a wrong one.
    EXPECT_THAT(p.Err(), MatchesRegex("[0-9/]{10} [0-9:]{8} " + c.line + "\n"));
  }
  Program half({"--listen", "127.0.0.1:0", "--tls-cert", ca.localhost().cert});
  EXPECT_EQ(half.Wait(), 2);
  EXPECT_THAT(half.Err(), HasSubstr(std::string(kTlsCertAndKey)));
}

TEST(ChatServerTls, SighupServesARenewedCertificateToNewConnections) {
  const TestCa& ca = TestCa::Get();
  ASSERT_TRUE(ca.ok()) << ca.error();
  testutil::TempDir dir;
  // The server gets paths in a directory of this test's own, so the files can be overwritten under
  // the same names while it runs.
  const CertPair files{dir.path() + "/cert.pem", dir.path() + "/key.pem"};
  testutil::CopyPair(ca.localhost(), files);
  Program p({"--listen", "127.0.0.1:0", "--port-file", "{dir}/port",
             "--tls-cert", files.cert, "--tls-key", files.key});
  const std::string address = p.Address();
  ASSERT_FALSE(address.empty()) << p.Err();

  rpc::TlsClientOptions trusting;
  trusting.caFile = ca.caFile();
  // Both clients trust the same CA and differ only in the name they expect. Which of them can
  // connect therefore shows which certificate is being served.
  rpc::TlsClientOptions other = trusting;
  other.serverName = "other.example";
  auto before = rpc::RpcClient::Connect("tcp", address, trusting);
  ASSERT_THAT(before, Succeeds());
  std::vector<chat::Message> history;
  ASSERT_THAT((*before)->Call(chat::kJoin, std::string("alice"), history),
              Succeeds());

  testutil::CopyPair(ca.otherHost(), files);
  p.Signal(SIGHUP);
  // The signal takes effect at some later moment. Without this wait the connections below could
  // still meet the old certificate.
  ASSERT_TRUE(Eventually([&] {
    return p.Err().find("TLS certificate reloaded\n") != std::string::npos;
  }));
  EXPECT_THAT(rpc::RpcClient::Connect("tcp", address, trusting),
              Fails(std::string(rpc::kTlsHandshake) + address +
                    ": certificate verify failed: IP address mismatch"));
  EXPECT_THAT(rpc::RpcClient::Connect("tcp", address, other), Succeeds());
  // The connection made before goes on with what it began with.
  EXPECT_THAT(
      (*before)->Call(chat::kGetMessages, std::string("alice"), history),
      Succeeds());

  // Ten bytes are too few for a certificate, while the key file stays whole: one broken file must
  // be enough to stop the reload.
  std::filesystem::resize_file(files.cert, 10);
  p.Signal(SIGHUP);
  // Waiting for the failure line proves the reload was tried; otherwise the connect below could
  // succeed just because the signal was still pending. The reason after the last colon is left
  // open.
  ASSERT_TRUE(Eventually([&] {
    return p.Err().find(
               "TLS reload failed, keeping the certificate in use: "
               "tls certificate " +
               files.cert + ": ") != std::string::npos;
  }));
  // The certificate kept is the one from the first reload, not the one the server started with, so
  // the client expecting other.example is the one that must succeed.
  EXPECT_THAT(rpc::RpcClient::Connect("tcp", address, other), Succeeds());
}

// The limit comes from a hidden option here, to keep the test short.
TEST(ChatServerTls, StalledHandshakeIsClosedWhileOthersChat) {
  const TestCa& ca = TestCa::Get();
  ASSERT_TRUE(ca.ok()) << ca.error();
  Program p({"--listen", "127.0.0.1:0", "--port-file", "{dir}/port",
             "--tls-cert", ca.localhost().cert, "--tls-key", ca.localhost().key,
             "--tls-handshake-timeout", "1500"});
  const std::string address = p.Address();
  ASSERT_FALSE(address.empty()) << p.Err();
  // A bare TCP connection that sends no bytes, so its TLS handshake cannot finish.
  auto stalled = net::Dial("tcp", address);
  ASSERT_THAT(stalled, Succeeds());
  // The local address of this end is what the server sees as the peer, and so what its log line
  // must name.
  const std::string stalledText = net::LocalAddress(stalled->get());

  rpc::TlsClientOptions trusting;
  trusting.caFile = ca.caFile();
  // This connects while the stalled connection is still open: one unfinished handshake must not
  // hold up another client.
  auto client = rpc::RpcClient::Connect("tcp", address, trusting);
  ASSERT_THAT(client, Succeeds());
  std::vector<chat::Message> history;
  ASSERT_THAT((*client)->Call(chat::kJoin, std::string("alice"), history),
              Succeeds());
  ASSERT_TRUE(Eventually([&] {
    return p.Err().find("TLS handshake from " + stalledText +
                        " not finished in 1500 ms\n") != std::string::npos;
  }));
  char byte = 0;
  // A result of 0 is an orderly end of the stream; a reset would give -1 and fail here.
  EXPECT_EQ(::recv(stalled->get(), &byte, 1, 0), 0);  // closed
  EXPECT_THAT(
      (*client)->Call(chat::kGetMessages, std::string("alice"), history),
      Succeeds());
}

}  // namespace
}  // namespace chatrpc::server
