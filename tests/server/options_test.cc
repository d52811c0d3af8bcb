/*
 * Pins the command line of chat-server: which arguments are accepted, the values they set, the
 * defaults left when they are absent, and the exact error text for each refused case. The tests go
 * through one helper that builds an argument array and calls the parser, then read the fields of
 * the returned CommandLine or its status text. Subcommands come back as optional parts of the same
 * result, so an ordinary run is recognised by their being empty. The help text is checked
 * separately, by substring.
 */
#include "server/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/testutil/status_matchers.h"

namespace chatrpc::server {
namespace {

using ::chatrpc::testutil::Succeeds;

using testing::HasSubstr;

// Puts the program name in front, as argv[0], so a test lists only the arguments proper. The array
// holds pointers into args, which lives until the parser has returned; the result is read after
// that, so it must own its texts. No null pointer ends the array: the count alone bounds it.
base::Result<CommandLine> Parse(std::vector<std::string> args) {
  std::vector<const char*> argv = {"chat-server"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseCommandLine, TakesEveryOption) {
  // Mixes the two spellings of a value, "--history=7" and "--port-file /tmp/p", since both must
  // work. The idle timeout of 0 is the lowest value its range allows.
  base::Result<CommandLine> cl =
      Parse({"--listen", "[::1]:9000", "--history=7", "--utc", "--quiet",
             "--port-file", "/tmp/p", "--max-connections", "3",
             "--idle-timeout", "0", "--store=/tmp/chat.db"});
  ASSERT_THAT(cl, Succeeds());
  EXPECT_EQ(cl->server.listen, "[::1]:9000");
  EXPECT_EQ(cl->server.chat.history, 7u);
  EXPECT_TRUE(cl->server.utc);
  EXPECT_TRUE(cl->quiet);
  EXPECT_EQ(cl->portFile, "/tmp/p");
  EXPECT_EQ(cl->server.maxConnections, 3u);
  EXPECT_EQ(cl->server.idleTimeout, std::chrono::seconds(0));
  EXPECT_EQ(cl->server.store, "/tmp/chat.db");
  EXPECT_FALSE(cl->help);

  // The Redis options need a command line of their own, because --redis together with --store is
  // refused. The lease is given as a bare number of milliseconds.
  base::Result<CommandLine> shared = Parse(
      {"--redis", "10.0.0.5:6379", "--redis-key=team", "--redis-lease", "800"});
  ASSERT_TRUE(shared.ok()) << shared.status().text();
  EXPECT_EQ(shared->server.redis, "10.0.0.5:6379");
  EXPECT_EQ(shared->server.redisKey, "team");
  EXPECT_EQ(shared->server.redisLease, std::chrono::milliseconds(800));

  // An empty command line must succeed, so no option is required to serve. These values are what a
  // deployment gets without asking; changing a default has to change this block too.
  base::Result<CommandLine> defaults = Parse({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->server.listen, "127.0.0.1:8080");
  EXPECT_EQ(defaults->server.chat.history, 100u);
  EXPECT_EQ(defaults->server.idleTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults->server.store, "");
  EXPECT_EQ(defaults->server.redis, "");
  EXPECT_EQ(defaults->server.redisKey, "chat");
  EXPECT_EQ(defaults->server.redisLease, std::chrono::milliseconds(30000));
  EXPECT_FALSE(defaults->server.utc);
  EXPECT_FALSE(defaults->quiet);
  EXPECT_TRUE(defaults->server.retain.keepsAll());
  EXPECT_EQ(defaults->metrics, "");
  EXPECT_FALSE(defaults->backup);

  // The retention limits come with --store because they are refused without one. Both may be given
  // at once, and each lands in its own field.
  base::Result<CommandLine> ops =
      Parse({"--store", "c.db", "--retain-days", "30", "--retain-messages=5",
             "--metrics", "127.0.0.1:9100"});
  ASSERT_THAT(ops, Succeeds());
  EXPECT_EQ(ops->server.retain.days, 30u);
  EXPECT_EQ(ops->server.retain.entries, 5u);
  EXPECT_EQ(ops->metrics, "127.0.0.1:9100");
  EXPECT_FALSE(ops->backup);

  // After the subcommand, --store and the destination belong to the backup part and are read from
  // there, not from the server options.
  base::Result<CommandLine> backup =
      Parse({"backup", "--store", "/var/lib/chat/chat.db", "/tmp/copy.db"});
  ASSERT_THAT(backup, Succeeds());
  // Asserted rather than expected: the lines below dereference the optional.
  ASSERT_TRUE(backup->backup);
  EXPECT_EQ(backup->backup->store, "/var/lib/chat/chat.db");
  EXPECT_EQ(backup->backup->dest, "/tmp/copy.db");

  // Asking for help or the version is a successful parse with a flag set, not an error, and
  // neither flag sets the other.
  for (const char* help : {"-h", "--help"}) {
    base::Result<CommandLine> h = Parse({help});
    ASSERT_THAT(h, Succeeds());
    EXPECT_TRUE(h->help);
    EXPECT_FALSE(h->version);
  }
  base::Result<CommandLine> version = Parse({"--version"});
  ASSERT_THAT(version, Succeeds());
  EXPECT_TRUE(version->version);
  EXPECT_FALSE(version->help);
}

TEST(ParseCommandLine, TakesLimitsAccountsAndThePasswdCommand) {
  base::Result<CommandLine> defaults = Parse({});
  ASSERT_THAT(defaults, Succeeds());
  // Both limits are on by default; a send rate of 0 has to be asked for.
  EXPECT_EQ(defaults->server.chat.sendRate, 10u);
  EXPECT_EQ(defaults->server.maxConnectionsPerAddress, 32u);
  EXPECT_FALSE(defaults->passwd.has_value());

  // The last of a repeated limit counts, so a script can turn one off.
  base::Result<CommandLine> cl =
      Parse({"--send-rate", "5", "--max-connections-per-ip", "2", "--send-rate",
             "0", "--accounts", "/etc/chat/accounts", "--redis-user", "chat",
             "--redis-password-file", "/run/pw"});
  ASSERT_THAT(cl, Succeeds());
  // The later "--send-rate 0" replaces the 5 given before it, and 0 is accepted as a value.
  EXPECT_EQ(cl->server.chat.sendRate, 0u);
  EXPECT_EQ(cl->server.maxConnectionsPerAddress, 2u);
  EXPECT_EQ(cl->server.accounts, "/etc/chat/accounts");
  EXPECT_EQ(cl->server.redisUser, "chat");
  EXPECT_EQ(cl->redisPasswordFile, "/run/pw");

  for (bool remove : {false, true}) {
    std::vector<std::string> args = {"passwd", "/tmp/accounts", "alice"};
    // The flag goes between the subcommand and its positionals, giving "passwd --delete
    // /tmp/accounts alice"; the path and user must come out the same with or without it.
    if (remove) args.insert(args.begin() + 1, "--delete");
    base::Result<CommandLine> p = Parse(args);
    ASSERT_THAT(p, Succeeds());
    ASSERT_TRUE(p->passwd.has_value());
    EXPECT_EQ(p->passwd->path, "/tmp/accounts");
    EXPECT_EQ(p->passwd->user, "alice");
    EXPECT_EQ(p->passwd->remove, remove);
  }
}

TEST(ParseCommandLine, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Numbers are tried just outside their limits, such as 299 and 30001 for a lease of 300 to
  // 30000, and "12abc" is refused whole instead of being read as 12. A missing value and an empty
  // one give different texts: "--port-file=" counts as missing, while a separate empty argument
  // "needs a value". The last cases break rules between options, or leave out what the backup
  // subcommand requires.
  const std::vector<Case> cases = {
      {{"--bogus"}, "unknown argument --bogus"},
      {{"alice"}, "unknown argument alice"},
      {{"--listen"}, "--listen: 1 required TEXT missing"},
      {{"--port-file="}, "--port-file: 1 required TEXT missing"},
      {{"--port-file", ""}, "--port-file needs a value"},
      {{"--store", ""}, "--store needs a value"},
      {{"--redis", ""}, "--redis needs a value"},
      {{"--redis-key", ""}, "--redis-key needs a value"},
      {{"--redis", "r:6379", "--store", "c.db"}, std::string(kRedisWithStore)},
      {{"--redis-lease", "299"},
       "--redis-lease: wants a number from 300 to 30000"},
      {{"--redis-lease", "30001"},
       "--redis-lease: wants a number from 300 to 30000"},
      {{"--history", "-1"}, "--history: wants a number from 0 to 10000"},
      {{"--history", "10001"}, "--history: wants a number from 0 to 10000"},
      {{"--history", "12abc"}, "--history: wants a number from 0 to 10000"},
      {{"--max-connections", "0"},
       "--max-connections: wants a number from 1 to 1000000"},
      {{"--idle-timeout", "1000001"},
       "--idle-timeout: wants a number from 0 to 1000000"},
      {{"--utc=yes"}, "utc was given a disallowed flag override"},
      {{"--listen", "127.0.0.1:100000"},
       "--listen: address 127.0.0.1:100000: invalid port"},
      {{"--listen", "127.0.0.1:65536"},
       "--listen: address 127.0.0.1:65536: invalid port"},
      {{"--listen", "127.0.0.1"},
       "--listen: address 127.0.0.1: missing port in address"},
      {{"--listen", "[::1]:"}, "--listen: address [::1]:: unknown port"},
      {{"--tls-cert", "cert.pem"}, std::string(kTlsCertAndKey)},
      {{"--tls-key", "key.pem"}, std::string(kTlsCertAndKey)},
      {{"--tls-cert", "", "--tls-key", "key.pem"}, std::string(kTlsCertAndKey)},
      {{"--retain-days", "7"}, std::string(kRetainWithoutStore)},
      {{"--store", "c.db", "--retain-messages", "0"},
       "--retain-messages: wants a number from 1 to 1000000000"},
      {{"--metrics", "127.0.0.1:70000"},
       "--metrics: address 127.0.0.1:70000: invalid port"},
      {{"backup", "--store", "c.db"}, "dest is required"},
      {{"backup", "copy.db"}, "--store is required"},
  };
  for (const Case& c : cases) {
    // Names the case by its first argument, so each case needs at least one; cases that share an
    // option are told apart by the text they want.
    SCOPED_TRACE(c.args[0]);
    base::Result<CommandLine> cl = Parse(c.args);
    ASSERT_FALSE(cl.ok());
    // The whole text is compared, so a change in wording, even one that comes from the parsing
    // library, fails here.
    EXPECT_EQ(cl.status().text(), c.want);
  }
  // The accepted side of two limits refused above: a history of 0, where -1 fails, and port 65535,
  // where 65536 fails. The second also shows that the host may be left empty.
  base::Result<CommandLine> edge = Parse({"--history", "0"});
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->server.chat.history, 0u);
  base::Result<CommandLine> top = Parse({"--listen", ":65535"});
  ASSERT_THAT(top, Succeeds());
  EXPECT_EQ(top->server.listen, ":65535");
}

// The help text is made from the same table as the parser: every option the
// parser takes is in it, with its value's name.
TEST(ParseCommandLine, UsageNamesEveryOption) {
  // Substrings leave order and column layout free, but each option must be followed by one space
  // and its value's name.
  const std::string usage = Usage();
  for (const char* line : {"Usage: chat-server [OPTIONS]",
                           "-h,--help",
                           "--version",
                           "--listen HOST:PORT",
                           "--port-file PATH",
                           "--history N",
                           "--max-connections N",
                           "--idle-timeout SECONDS",
                           "--store PATH",
                           "--redis HOST:PORT",
                           "--redis-key PREFIX",
                           "--redis-lease MS",
                           "--tls-cert PATH",
                           "--tls-key PATH",
                           "--utc",
                           "--quiet",
                           "--metrics HOST:PORT",
                           "--retain-days N",
                           "--retain-messages N",
                           "backup",
                           "Exit status: 0 after a signal"}) {
    EXPECT_THAT(usage, HasSubstr(line));
  }
}

}  // namespace
}  // namespace chatrpc::server
