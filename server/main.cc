// chat-server: reads the command line, listens, serves until SIGINT or
// SIGTERM. The usage text comes from the option table in server/options.cc.
//
// Under a service manager it reports readiness and watchdog pings
// (server/service_notify.h) and marks log lines with their priority for the
// journal (server/log.h).
//
// Standard output carries only --help and --version; standard error only log
// lines
// ("2025/01/15 09:30:00 listening on 127.0.0.1:8080" first). Tests that
// start it on port 0 read the bound address from --port-file PATH, or from
// that first log line.

#include <fcntl.h>
#include <malloc.h>
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "base/errno_text.h"
#include "base/fd_io.h"
#include "base/secret_line.h"
#include "base/unique_fd.h"
#include "server/accounts.h"
#include "server/chat_server.h"
#include "server/log.h"
#include "server/metrics_http.h"
#include "server/options.h"
#include "server/service_notify.h"
#include "server/store.h"

namespace base = chatrpc::base;
namespace server = chatrpc::server;

namespace {

void WriteAll(int fd, const std::string& text) {
  (void)base::WriteAll(fd, text);  // nowhere left to report a failure
}

// Each connection holds a descriptor; the soft limit is often far below what
// the system allows this process.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// Writes the address and a line feed, then renames into place, so a reader
// polling for the file never sees half of it.
base::Status WritePortFile(const std::string& path,
                           const std::string& address) {
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return base::Status::Error("cannot create " + tmp);
  const std::string line = address + "\n";
  const bool written =
      std::fwrite(line.data(), 1, line.size(), f) == line.size();
  if (std::fclose(f) != 0 || !written) {
    return base::Status::Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Status::Error("cannot rename " + tmp + " to " + path);
  }
  return {};
}

// `chat-server passwd`: the new password, asked twice at a terminal.
base::Status Passwd(const server::CommandLine::PasswdCommand& cmd) {
  if (cmd.remove) return server::RemoveUser(cmd.path, cmd.user);
  base::Result<std::string> password =
      base::ReadSecretLine(STDIN_FILENO, STDERR_FILENO, "Password: ");
  if (!password.ok()) return password.status().Prefixed("password: ");
  base::Status result;
  if (password->empty()) {
    result = base::Status::Error("password is empty");
  } else if (::isatty(STDIN_FILENO) == 1) {
    base::Result<std::string> again =
        base::ReadSecretLine(STDIN_FILENO, STDERR_FILENO, "Again: ");
    if (!again.ok()) {
      result = again.status().Prefixed("password: ");
    } else {
      if (*again != *password) {
        result = base::Status::Error("the passwords differ");
      }
      sodium_memzero(again->data(), again->size());
    }
  }
  if (result.ok()) result = server::SetPassword(cmd.path, cmd.user, *password);
  sodium_memzero(password->data(), password->size());
  return result;
}

// The Redis password, from --redis-password-file or CHAT_REDIS_PASSWORD.
base::Status RedisPassword(server::CommandLine& cl) {
  if (!cl.redisPasswordFile.empty()) {
    base::UniqueFd fd(
        ::open(cl.redisPasswordFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return base::Status::Error(std::string("--redis-password-file ")
                                     .append(cl.redisPasswordFile)
                                     .append(": ")
                                     .append(base::ErrnoText(errno)));
    }
    base::Result<std::string> line = base::ReadSecretLine(fd.get(), -1, "");
    if (!line.ok()) {
      return line.status().Prefixed(std::string("--redis-password-file ")
                                        .append(cl.redisPasswordFile)
                                        .append(": "));
    }
    cl.server.redisPassword = std::move(line).value();
  } else if (const char* env = std::getenv("CHAT_REDIS_PASSWORD")) {
    cl.server.redisPassword = env;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  base::Result<server::CommandLine> cl = server::ParseCommandLine(argc, argv);
  if (!cl.ok()) {
    WriteAll(STDERR_FILENO, "chat-server: " + cl.status().text() +
                                "\nTry 'chat-server --help'.\n");
    return 2;
  }
  if (cl->help) {
    WriteAll(STDOUT_FILENO, server::Usage());
    return 0;
  }
  if (cl->version) {
    // CHATRPC_PROGRAM_VERSION comes from the build: the project's version,
    // and the commit when built from a checkout.
    WriteAll(STDOUT_FILENO, "chat-server " CHATRPC_PROGRAM_VERSION "\n");
    return 0;
  }
  if (cl->backup) {
    if (base::Status s = server::Backup(cl->backup->store, cl->backup->dest);
        !s.ok()) {
      WriteAll(STDERR_FILENO, "chat-server: " + s.text() + "\n");
      return 1;
    }
    return 0;
  }
  if (cl->passwd) {
    if (base::Status s = Passwd(*cl->passwd); !s.ok()) {
      WriteAll(STDERR_FILENO, "chat-server: " + s.text() + "\n");
      return 1;
    }
    return 0;
  }
  if (base::Status s = RedisPassword(*cl); !s.ok()) {
    WriteAll(STDERR_FILENO, "chat-server: " + s.text() + "\n");
    return 1;
  }
  RaiseDescriptorLimit();
  // Buffers of large replies (a Join's history, a poll after a burst) live
  // for moments; with a fixed threshold they go back to the system when
  // freed instead of raising the allocator's threshold and staying in the
  // heap, so what many connections once needed is not kept for life.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A log reader or a client that has gone away must cost one failed write,
  // not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before everything that logs, so that it outlives them and
  // writes their last lines.
  server::LogWriter logWriter;
  // A failure to start is logged even with --quiet: it is the only word the
  // user gets.
  const server::LogSink fatal = logWriter.Sink(server::LogPriority::kError);
  const server::LogSink log = cl->quiet ? server::LogSink() : logWriter.Sink();

  server::ChatServer chat(cl->server, log);
  if (base::Status s = chat.OpenStore(); !s.ok()) {
    fatal(s.text());
    return 1;
  }
  if (base::Status s = chat.OpenRedis(); !s.ok()) {
    fatal(s.text());
    return 1;
  }
  if (base::Status s = chat.OpenAccounts(); !s.ok()) {
    fatal(s.text());
    return 1;
  }
  if (base::Status s = chat.Listen(); !s.ok()) {
    fatal(s.text());
    return 1;
  }
  if (!cl->portFile.empty()) {
    if (base::Status s = WritePortFile(cl->portFile, chat.Address()); !s.ok()) {
      fatal(s.text());
      return 1;
    }
  }
  // Declared after chat: its handlers read chat, so it must stop first.
  std::unique_ptr<server::MetricsEndpoint> metrics;
  if (!cl->metrics.empty()) {
    chat.metrics().LogLinesDroppedFrom(
        [&logWriter] { return logWriter.dropped(); });
    auto started = server::MetricsEndpoint::Start(
        cl->metrics, {[&chat] { return chat.metrics().registry().Text(); },
                      [&chat] { return chat.Health(); }});
    if (!started.ok()) {
      fatal(started.status().text());
      return 1;
    }
    metrics = std::move(started).value();
  }
  if (log) log("listening on " + chat.Address());
  if (log && metrics) log("metrics on http://" + metrics->Address());
  chat.StopOnSignals();
  if (cl->server.tls.enabled() || !cl->server.accounts.empty()) {
    chat.ReloadOnSighup();
  }
  // Declared after chat: its pinger posts to chat's loop, so it must stop
  // first.
  server::ServiceNotifier notifier(
      [&chat](std::function<void()> fn) { chat.Post(std::move(fn)); });
  notifier.Ready("listening on " + chat.Address());
  // A store that fails to commit stops the service; that is logged already.
  return chat.Run().ok() ? 0 : 1;
}
