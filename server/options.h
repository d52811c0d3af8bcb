#pragma once
// The command line of chat-server: one table of options (in options.cc)
// gives both the parser and the --help text.

#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "server/chat_server.h"

namespace chatrpc::server {

struct CommandLine {
  ChatOptions server;
  std::string portFile;  // empty: none
  bool quiet = false;
  bool help = false;
  bool version = false;
  // The file whose first line is the Redis password; empty: the password
  // comes from CHAT_REDIS_PASSWORD, if set.
  std::string redisPasswordFile;
  // Where /metrics and /healthz are served, HOST:PORT; empty: nowhere.
  std::string metrics;
  // `chat-server backup --store PATH DEST`: copy the store and exit.
  struct BackupCommand {
    std::string store, dest;
  };
  std::optional<BackupCommand> backup;
  // `chat-server passwd [--delete] PATH USERID`: set (or remove) a user's
  // password in the accounts file and exit.
  struct PasswdCommand {
    std::string path, user;
    // No default member initializer: clang cannot use one of a nested
    // struct while checking that it is constructible; every CommandLine
    // makes this one with emplace(), which value-initializes it to false.
    bool remove;
  };
  std::optional<PasswdCommand> passwd;
};

// The two places the chat can live are one or the other.
inline constexpr std::string_view kRedisWithStore =
    "--redis and --store cannot be used together: the chat lives in one "
    "place";

// --tls-cert without --tls-key, or the other way round.
inline constexpr std::string_view kTlsCertAndKey =
    "--tls-cert and --tls-key go together";
// Retention and metrics need what only a store or the network loop has.
inline constexpr std::string_view kRetainWithoutStore =
    "--retain-days and --retain-messages need --store";

// The --help text.
std::string Usage();

// Options as "--name value" or "--name=value". Fails with a text naming the
// argument at fault: "unknown argument <arg>" for anything not in the table,
// else the parser's text behind the option's name ("--history: ...").
base::Result<CommandLine> ParseCommandLine(int argc, const char* const* argv);

}  // namespace chatrpc::server
