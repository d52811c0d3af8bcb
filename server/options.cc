/*
 * Builds one CLI11 parser whose options write into a CommandLine, then uses it either to print
 * help or to parse. Validators test an argument's text before it is converted; what depends on
 * several options, or on an option given with an empty value, is tested after the parse in
 * ParseCommandLine. The structs of both subcommands exist while the parser runs, since it holds
 * pointers into them, and one not asked for is reset afterwards. The parser's exceptions are
 * turned into a failed Result.
 */
#include "server/options.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "net/net.h"

namespace chatrpc::server {

namespace {

// Stands in the help text of --history as well as in its check, so the two change together.
constexpr std::size_t kMaxHistory = 10000;
constexpr std::size_t kMaxConnections = 1'000'000;
constexpr std::size_t kMaxIdleSeconds = 1'000'000;
constexpr std::size_t kMaxSendRate = 1'000'000;
// A lease is renewed every third of it; below this the renewals would be
// most of the traffic.
constexpr std::size_t kMinLeaseMs = 300;
// The same 30000 that --redis-lease names as its default, so the option can shorten a lease but
// not lengthen it.
constexpr std::size_t kMaxLeaseMs = 30000;
constexpr std::size_t kMaxRetainDays = 100'000;
constexpr std::size_t kMaxRetainEntries = 1'000'000'000;

// A whole decimal number from min to max, or none.
std::optional<std::size_t> Number(std::string_view text, std::size_t min,
                                  std::size_t max) {
  std::size_t v = 0;
  // from_chars takes no leading blank or plus sign and reports a value too large for size_t
  // through ec; the end check refuses a tail. With 1 to 100, "42" gives 42, while "42s", "", "+5"
  // and "0" give none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min ||
      v > max) {
    return std::nullopt;
  }
  return v;
}

// Checks a number option's text before the parser converts it, with our own
// words for what it wants.
CLI::Validator NumberIn(std::size_t min, std::size_t max) {
  // For 0 and 10000 this reads "wants a number from 0 to 10000". The lambda below copies it and
  // both bounds, as the validator is called after this function has returned.
  const std::string want = "wants a number from " + std::to_string(min) +
                           " to " + std::to_string(max);
  return CLI::Validator(
      [=](const std::string& text) {
        return Number(text, min, max) ? std::string() : want;
      },
      "", "");
}

// Checks --listen by the grammar the listener reads it with, so that a port
// out of range is a command-line error rather than another port.
CLI::Validator Listenable() {
  return CLI::Validator(
      [](const std::string& text) {
        base::Result<net::ListenAddress> a = net::ParseListenAddress(text);
        return a.ok() ? std::string() : a.status().text();
      },
      "", "");
}

// Operating the service: metrics, retention, and the backup command.
void AddOperationsOptions(CLI::App& app, CommandLine& out) {
  app.add_option("--metrics", out.metrics,
                 "serve GET /metrics (counters in the Prometheus text format) "
                 "and GET /healthz (200 \"ok\", or 503 and the reason) over "
                 "HTTP at HOST:PORT (default: off); keep it on a loopback "
                 "or private address")
      ->option_text("HOST:PORT")
      ->check(Listenable());
  // Starts at 1: keeping everything is expressed by leaving the option out, not by 0.
  app.add_option("--retain-days", out.server.retain.days,
                 "with --store, remove entries older than N days, a small "
                 "batch at a time (default: keep all)")
      ->option_text("N")
      ->check(NumberIn(1, kMaxRetainDays));
  app.add_option("--retain-messages", out.server.retain.entries,
                 "with --store, keep only the newest N entries (messages and "
                 "notices; default: keep all)")
      ->option_text("N")
      ->check(NumberIn(1, kMaxRetainEntries));
  CLI::App* backup = app.add_subcommand(
      "backup",
      "copy the store at PATH to the new file DEST while a service may be "
      "using it, then exit (0 when copied, 1 when not); restore by "
      "stopping the service and putting DEST in the store's place");
  // emplace() has to come before the dest line below, which dereferences the optional. A second
  // emplace, or a reset before the parse, would leave the parser writing into a destroyed struct.
  backup->add_option("--store", out.backup.emplace().store, "the store")
      ->option_text("PATH")
      ->required();
  backup->add_option("dest", out.backup->dest, "the copy to make")
      ->option_text("DEST")
      ->required();
  CLI::App* passwd = app.add_subcommand(
      "passwd",
      "set USERID's password in the accounts file PATH (created when "
      "missing, written whole with mode 0600), then exit: at a terminal the "
      "password is asked twice without echo, else it is the first line of "
      "standard input");
  // The reference, and the addresses taken from it, hold because an optional keeps its value
  // inside itself.
  CommandLine::PasswdCommand& p = out.passwd.emplace();
  passwd->add_flag("--delete", p.remove, "remove USERID from the file instead")
      ->disable_flag_override();
  passwd->add_option("path", p.path, "the accounts file")
      ->option_text("PATH")
      ->required();
  passwd->add_option("userid", p.user, "the user ID")
      ->option_text("USERID")
      ->required();
}

// The table: every option, its value, its help line and where it lands.
// The parser keeps pointers into out, which must outlive it.
std::unique_ptr<CLI::App> Table(CommandLine& out) {
  auto app = std::make_unique<CLI::App>(
      "A chat service for the console chat client. Logs one line per "
      "connection,\njoin, leave, refusal and error on standard error; stops "
      "on SIGINT or\nSIGTERM with status 0.\n",
      "chat-server");
  // --help is ours: the text goes to standard output with status 0 from main.
  app->set_help_flag();
  // Arguments the app does not know are collected instead of thrown, so that ParseCommandLine can
  // name one in its own words.
  app->allow_extras();
  // An ordinary flag, so --help does not cut the parse short: an unknown argument beside it still
  // makes ParseCommandLine fail.
  app->add_flag("-h,--help", out.help, "print this text and exit")
      ->disable_flag_override();
  app->add_flag("--version", out.version, "print the version and exit")
      ->disable_flag_override();
  app->add_option("--listen", out.server.listen,
                  "address to listen on (default 127.0.0.1:8080); "
                  "[IPV6]:PORT for IPv6, :PORT for every IPv4 address, port 0 "
                  "for any free port")
      ->option_text("HOST:PORT")
      ->check(Listenable());
  app->add_option("--port-file", out.portFile,
                  "once listening, write the bound address (e.g. "
                  "127.0.0.1:41234) and a line feed to PATH; with port 0 this "
                  "tells others the port. The first log line also names the "
                  "address.")
      ->option_text("PATH");
  app->add_option("--history", out.server.chat.history,
                  "messages kept and sent on join (default 100, at most " +
                      std::to_string(kMaxHistory) +
                      "); with --store, the last N stored entries are the "
                      "history at start")
      ->option_text("N")
      ->check(NumberIn(0, kMaxHistory));
  app->add_option("--max-connections", out.server.maxConnections,
                  "connections served at once (default 4096)")
      ->option_text("N")
      ->check(NumberIn(1, kMaxConnections));
  // Given twice, the last value wins where CLI11 would otherwise refuse the repetition: 8 and then
  // 0 ends as 0, no limit.
  app->add_option("--max-connections-per-ip",
                  out.server.maxConnectionsPerAddress,
                  "connections served at once from one address (default 32; "
                  "0: no limit of its own); beyond, a new one is closed at "
                  "once, with one log line per address a minute")
      ->option_text("N")
      ->check(NumberIn(0, kMaxConnections))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->add_option("--send-rate", out.server.chat.sendRate,
                  "messages one user may send a second, in bursts of twice as "
                  "many (default 10; 0: no limit); beyond, a send is answered "
                  "\"slow down: at most N messages a second\" and not stored")
      ->option_text("N")
      ->check(NumberIn(0, kMaxSendRate))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app->add_option_function<std::size_t>(
         "--idle-timeout",
         [&out](const std::size_t& n) {
           // Runs only when the option is given, so an absent one leaves the value ChatOptions
           // starts with. The parser reads a plain count and this gives it its unit: 60 becomes 60
           // s.
           out.server.idleTimeout = std::chrono::seconds(n);
         },
         "close a connection that completes no call for this long, "
         "its users leaving with a notice (default 60; 0: never)")
      ->option_text("SECONDS")
      ->check(NumberIn(0, kMaxIdleSeconds));
  app->add_option("--store", out.server.store,
                  "keep the chat in the SQLite database PATH (created when "
                  "missing) so that it survives a restart (default: in memory "
                  "only)")
      ->option_text("PATH");
  // Has no check of its own: the parse tests only that a given address is not empty and that
  // --store is absent.
  app->add_option("--redis", out.server.redis,
                  "share the chat with every chat-server on the Redis at "
                  "HOST:PORT (several machines behind one address); not with "
                  "--store")
      ->option_text("HOST:PORT");
  app->add_option("--redis-key", out.server.redisKey,
                  "the prefix of the chat's keys in that Redis, so that "
                  "several chats can share it (default chat)")
      ->option_text("PREFIX");
  app->add_option("--redis-user", out.server.redisUser,
                  "the Redis user to AUTH as (default: Redis' default user)")
      ->option_text("NAME");
  // Only the path is taken here; the file is not opened during the parse, so a bad path does not
  // show up as a command-line error.
  app->add_option("--redis-password-file", out.redisPasswordFile,
                  "AUTH to Redis with the first line of PATH (default: the "
                  "environment variable CHAT_REDIS_PASSWORD, if set); a wrong "
                  "password stops the start")
      ->option_text("PATH");
  app->add_option_function<std::size_t>(
         "--redis-lease",
         [&out](const std::size_t& n) {
           out.server.redisLease = std::chrono::milliseconds(n);
         },
         "how long a user ID stays bound after its instance stopped "
         "renewing it, in milliseconds (default 30000)")
      ->option_text("MS")
      ->check(NumberIn(kMinLeaseMs, kMaxLeaseMs));
  app->add_option("--accounts", out.server.accounts,
                  "let only the users in the accounts file PATH join, each "
                  "after proving its password (made with chat-server "
                  "passwd); needs --tls-cert unless listening on loopback. "
                  "SIGHUP reads the file again")
      ->option_text("PATH");
  app->add_option("--tls-cert", out.server.tls.certFile,
                  "speak TLS only (1.2 and up), presenting the PEM certificate "
                  "in PATH (its chain may follow it); with --tls-key. SIGHUP "
                  "loads both files again for new connections")
      ->option_text("PATH");
  app->add_option("--tls-key", out.server.tls.keyFile,
                  "the PEM private key of --tls-cert")
      ->option_text("PATH");
  // For tests: how long a TLS handshake may take (default 10000 ms).
  app->add_option_function<std::size_t>(
         "--tls-handshake-timeout",
         [&out](const std::size_t& n) {
           // The empty group keeps this option out of the --help text. Its check allows 1 to
           // 1,000,000 * 1000 ms, so 0 is refused.
           out.server.tls.handshakeTimeout = std::chrono::milliseconds(n);
         },
         "")
      ->group("")
      ->check(NumberIn(1, kMaxIdleSeconds * 1000));
  app->add_flag("--utc", out.server.utc,
                "stamp messages in UTC (default: the service's local time "
                "offset)")
      ->disable_flag_override();
  app->add_flag("--quiet", out.quiet, "log nothing but a failure to start")
      ->disable_flag_override();
  AddOperationsOptions(*app, out);
  app->footer(
      "Exit status: 0 after a signal, --help or --version, 1 when the service "
      "cannot start\n(the address is taken, say, the store or Redis is "
      "unusable, or a TLS file is bad) "
      "or its store\nfails while it runs, 2 for a bad command line.");
  return app;
}

}  // namespace

std::string Usage() {
  // Table needs a target to point into, though nothing is parsed here. It outlives the temporary
  // parser, which is destroyed at the end of the return statement.
  CommandLine unused;
  return Table(unused)->help();
}

base::Result<CommandLine> ParseCommandLine(int argc, const char* const* argv) {
  // Declared before the parser, which points into it, and so destroyed after it. The tests that
  // follow the parse run in order, and the first to fail decides the message.
  CommandLine out;
  std::unique_ptr<CLI::App> app = Table(out);
  // The parser reports by throwing; this is the one place that catches it.
  try {
    app->parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return base::Status::Error(e.what());
  }
  // Only the first leftover is named: --histroy 5 gives "unknown argument --histroy".
  if (std::vector<std::string> rest = app->remaining(); !rest.empty()) {
    return base::Status::Error("unknown argument " + rest.front());
  }
  // An empty path given as its own argument ("--store ''").
  if (app->count("--port-file") > 0 && out.portFile.empty()) {
    return base::Status::Error("--port-file needs a value");
  }
  // Emptiness stands for "not given" in the tests below, so an empty value has to be caught
  // through count() first; else --store '' would pass as a chat kept in memory.
  if (app->count("--store") > 0 && out.server.store.empty()) {
    return base::Status::Error("--store needs a value");
  }
  if (app->count("--accounts") > 0 && out.server.accounts.empty()) {
    return base::Status::Error("--accounts needs a value");
  }
  if (app->count("--redis") > 0 && out.server.redis.empty()) {
    return base::Status::Error("--redis needs a value");
  }
  if (app->count("--redis-key") > 0 && out.server.redisKey.empty()) {
    return base::Status::Error("--redis-key needs a value");
  }
  // Unequal counts mean one of the pair is missing: --tls-cert alone gives 1 against 0. The second
  // half catches a pair given with an empty path.
  if (app->count("--tls-cert") != app->count("--tls-key") ||
      (app->count("--tls-cert") > 0 &&
       (out.server.tls.certFile.empty() || out.server.tls.keyFile.empty()))) {
    return base::Status::Error(std::string(kTlsCertAndKey));
  }
  if (!out.server.redis.empty() && !out.server.store.empty()) {
    return base::Status::Error(std::string(kRedisWithStore));
  }
  if (!out.server.retain.keepsAll() && out.server.store.empty()) {
    return base::Status::Error(std::string(kRetainWithoutStore));
  }
  if (app->got_subcommand("backup")) {
    // required() only demands that the arguments are present; an empty PATH or DEST gets past it
    // and is refused here.
    if (out.backup->store.empty() || out.backup->dest.empty()) {
      return base::Status::Error("backup needs --store PATH and DEST");
    }
  } else {
    // Table filled both optionals so that the parser had targets. Clearing the one not asked for
    // lets a caller tell the command from has_value(); with neither set, no subcommand was given.
    out.backup.reset();
  }
  if (!app->got_subcommand("passwd")) out.passwd.reset();
  return out;
}

}  // namespace chatrpc::server
