// load_tool: many chat users against one chat-server, for a bounded time.
//
// Opens one connection per user, joins every user, polls each once
// (unmeasured: that takes the notices of everyone's joining), then has each
// poll ("ChatServer.GetMessages") on a fixed 500 ms schedule and send a
// message on a fixed schedule of its own (--send-every), each user starting
// at a random phase. The users are spread over a few event loops (--workers,
// one thread each; rpc::AsyncClient connections, so that a user costs no
// thread); each call's latency is the time from issuing it to its reply.
// Reports calls per second, latency percentiles (all calls, polls, sends),
// how late calls started against their schedule (a tool that cannot keep up
// shows here, not as a slow service), failures, the server's memory (VmRSS
// before the joins and with every user joined and idle, VmHWM at the end,
// from /proc) and the CPU per call of the server and of the tool itself.
// --json PATH writes the same figures as one JSON object ("-": standard
// output).
//
//   load_tool --server build/release/server/chat-server --users 10000
//     --send-every 500 --seconds 20   (one command line)
//   load_tool --addr 127.0.0.1:8080 --server-pid 1234 --users 100 --seconds 10
//
// --addr takes several addresses separated by commas (instances that share
// one chat); the users are spread over them in turn.
//
// With --server it starts that program on 127.0.0.1, port 0, with --quiet,
// --max-connections high enough for the users (unless a --server-arg sets
// it), no limit of connections per address nor of sends per user, and any
// --server-arg, and stops it with SIGTERM at the end. The address is
// loopback only. Exit status 0 when every call succeeded, 1 otherwise. The
// tool raises its own open-file limit to the hard limit and refuses more
// users than that allows.
//
// --tls dials every connection over TLS, trusting the PEM file of --ca-file
// besides the system's store; the service must then speak TLS (for a started
// one: --server-arg --tls-cert --server-arg PATH, and the same for
// --tls-key, with a certificate for 127.0.0.1). TLS connections are
// rpc::RpcClient's, with a reading thread each, whose replies are handed to
// the user's loop.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/async_client.h"
#include "rpc/rpc_client.h"

namespace base = chatrpc::base;
namespace chat = chatrpc::chat;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr milliseconds kPollPeriod{500};
constexpr auto kStartWait = std::chrono::seconds(10);
// How long the joins (or the first polls) of all users may take in all, and
// how long calls still outstanding at the end of the run may take to finish.
constexpr auto kPhaseWait = std::chrono::seconds(120);
constexpr auto kFinishWait = std::chrono::seconds(10);
// Descriptors the tool needs besides its connections.
constexpr rlim_t kSpareDescriptors = 64;

struct Options {
  int users = 2000;
  double seconds = 30;
  double sendEvery = 5;  // seconds between one user's messages
  int workers = 2;       // event loops, a thread each
  std::string server;    // program to start, or empty
  std::vector<std::string> serverArgs;
  std::string addr;  // or the addresses to use, separated by commas
  pid_t serverPid = 0;
  bool tls = false;
  std::string caFile;  // with tls; empty: the system's store alone
  std::string json;    // path for the figures as JSON; "-": stdout
};

const char kUsage[] =
    "Usage: load_tool (--server PATH [--server-arg ARG]... |\n"
    "                  --addr HOST:PORT[,HOST:PORT]...\n"
    "                 [--server-pid PID]) [--users N] [--seconds S]\n"
    "                 [--send-every S] [--workers N] [--tls [--ca-file "
    "PATH]]\n"
    "                 [--json PATH]\n";

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (a == "--help" || a == "-h") return false;
    if (a == "--tls") {
      o->tls = true;
      continue;
    }
    if (!(v = next())) return false;
    char* end = nullptr;
    if (a == "--users") {
      o->users = static_cast<int>(std::strtol(v->c_str(), &end, 10));
    } else if (a == "--seconds") {
      o->seconds = std::strtod(v->c_str(), &end);
    } else if (a == "--send-every") {
      o->sendEvery = std::strtod(v->c_str(), &end);
    } else if (a == "--workers") {
      o->workers = static_cast<int>(std::strtol(v->c_str(), &end, 10));
    } else if (a == "--server-pid") {
      o->serverPid = static_cast<pid_t>(std::strtol(v->c_str(), &end, 10));
    } else if (a == "--server") {
      o->server = *v;
    } else if (a == "--server-arg") {
      o->serverArgs.push_back(*v);
    } else if (a == "--addr") {
      o->addr = *v;
    } else if (a == "--ca-file") {
      o->caFile = *v;
    } else if (a == "--json") {
      o->json = *v;
    } else {
      return false;
    }
    if (end != nullptr && *end != '\0') return false;
  }
  // Bounded by design: at most an hour, at most 20,000 users.
  return (o->server.empty() != o->addr.empty()) && o->users > 0 &&
         o->users <= 20000 && o->seconds > 0 && o->seconds <= 3600 &&
         o->sendEvery > 0 && o->workers > 0 && o->workers <= 1024;
}

// Raises the open-file limit to the hard limit; the limit now in force.
rlim_t RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return lim.rlim_cur;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the server on port 0 and returns its address, read from its port
// file; empty on failure.
std::string StartServer(const Options& o, pid_t* pid) {
  char dir[] = "/tmp/load-tool-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string portFile = std::string(dir) + "/port";
  std::vector<std::string> args = {o.server,      "--listen", "127.0.0.1:0",
                                   "--port-file", portFile,   "--quiet"};
  if (std::find(o.serverArgs.begin(), o.serverArgs.end(),
                "--max-connections") == o.serverArgs.end()) {
    args.push_back("--max-connections");
    args.push_back(std::to_string(std::max(4096, o.users + 16)));
  }
  // Every user dials from 127.0.0.1 and a fast --send-every may beat the
  // service's default rate: both limits are off (the service takes the last
  // of a repeated limit, so a --server-arg sets them again).
  args.insert(args.end(),
              {"--max-connections-per-ip", "0", "--send-rate", "0"});
  args.insert(args.end(), o.serverArgs.begin(), o.serverArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(pid, o.server.c_str(), nullptr, nullptr, argv.data(),
                  environ) != 0) {
    return "";
  }
  const auto deadline = Clock::now() + kStartWait;
  while (Clock::now() < deadline) {
    std::string text = ReadFile(portFile);
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
      std::remove(portFile.c_str());
      rmdir(dir);
      return text;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return "";
}

// A field of /proc/PID/status in KiB ("VmHWM"), or -1.
long ProcStatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// User plus system CPU seconds of a process, from /proc/PID/stat; -1 if
// unknown.
double ProcCpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state is 3rd overall; utime, stime 14th, 15th.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

enum class Kind { kPoll, kSend };

struct Worker;

// One user: its connection and the holders of its calls. Touched on its
// worker's loop only, once the loops run.
struct User {
  std::string id;
  Worker* worker = nullptr;
  std::unique_ptr<rpc::AsyncClient> async;   // clear text
  std::unique_ptr<rpc::RpcClient> blocking;  // with --tls
  std::vector<chat::Message> history, inbox;
  bool sent = false;
};

// What one worker saw.
struct Tally {
  std::vector<uint32_t> pollMicros, sendMicros, lagMicros;
  uint64_t failed = 0;
  uint64_t received = 0;  // messages returned by polls
  std::string firstError;
};

void Fail(Tally& t, const base::Status& s) {
  ++t.failed;
  if (t.firstError.empty()) t.firstError = s.text();
}

// One event loop and the users on it. The tally is touched on the loop's
// thread only, and read once that thread has been joined.
struct Worker {
  rpc::CallLoop loop;
  Tally tally;
  std::mt19937 rng;
  uint64_t sent = 0;
  // Set when the run is over: calls booked before the end whose time has
  // not come yet (a loop that lags) are not made, since the connections
  // are about to close.
  bool stopped = false;
  std::thread thread;
};

// Calls shared by every phase; the count of calls in flight lets the main
// thread wait for a phase (or the run) to finish.
std::atomic<int64_t> inFlight{0};

// Makes one call of u on its worker's loop; done runs there.
void Call(User& u, std::string_view method, codec::ValueRef argument,
          codec::HolderRef reply, std::function<void(base::Status)> done) {
  ++inFlight;
  auto finish = [done = std::move(done)](base::Status s) {
    done(std::move(s));
    --inFlight;
  };
  if (u.async) return u.async->CallAsync(method, argument, reply, finish);
  // An RpcClient completes on its reading thread: the result goes to the
  // user's loop, like every other.
  u.blocking->CallAsync(method, argument, reply,
                        [loop = &u.worker->loop, finish](base::Status s) {
                          loop->Post([finish, s = std::move(s)] { finish(s); });
                        });
}

// Waits until no call is in flight or until deadline; true when none is.
bool WaitIdle(Clock::time_point deadline) {
  while (inFlight.load() > 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

struct Schedule {
  Clock::time_point end;
  microseconds sendPeriod;
};

// Makes u's call of kind due at due, then books its next one on the fixed
// schedule: a call that started late does not shift later ones, and points
// already missed are skipped rather than made up.
void Fire(User& u, Kind kind, Clock::time_point due, const Schedule& s) {
  Worker& w = *u.worker;
  if (w.stopped) return;
  const Clock::time_point began = Clock::now();
  w.tally.lagMicros.push_back(
      static_cast<uint32_t>(duration_cast<microseconds>(began - due).count()));
  auto done = [&u, kind, due, began, &s](base::Status st) {
    Worker& mine = *u.worker;
    const Clock::time_point now = Clock::now();
    const auto took =
        static_cast<uint32_t>(duration_cast<microseconds>(now - began).count());
    if (!st.ok()) {
      Fail(mine.tally, st);
    } else if (kind == Kind::kPoll) {
      mine.tally.pollMicros.push_back(took);
      mine.tally.received += u.inbox.size();
    } else {
      mine.tally.sendMicros.push_back(took);
    }
    const auto period = kind == Kind::kPoll
                            ? duration_cast<microseconds>(kPollPeriod)
                            : s.sendPeriod;
    Clock::time_point next = due + period;
    if (next < now) next += period * ((now - next) / period + 1);
    if (next >= s.end) return;  // this user is done
    mine.loop.At(next, [&u, kind, next, &s] { Fire(u, kind, next, s); });
  };
  if (kind == Kind::kPoll) {
    u.inbox.clear();
    Call(u, chat::kGetMessagesProcedure.name, u.id, u.inbox, std::move(done));
  } else {
    chat::Message m{u.id, "load message " + std::to_string(w.sent++),
                    codec::Time()};
    Call(u, chat::kSendMessageProcedure.name, m, u.sent, std::move(done));
  }
}

// Runs fn on every worker's loop, one after the other, and waits until each
// has run it.
void OnEveryLoop(std::vector<std::unique_ptr<Worker>>& workers,
                 const std::function<void(Worker&, int)>& fn) {
  std::atomic<int> left{static_cast<int>(workers.size())};
  for (int i = 0; i < static_cast<int>(workers.size()); ++i) {
    Worker& w = *workers[static_cast<std::size_t>(i)];
    w.loop.Post([&fn, &w, i, &left] {
      fn(w, i);
      --left;
    });
  }
  while (left.load() > 0) std::this_thread::sleep_for(milliseconds(5));
}

struct Figures {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // ms
};

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

Figures Measure(std::vector<uint32_t> v) {
  Figures f;
  f.p50 = Percentile(v, 50);
  f.p90 = Percentile(v, 90);
  f.p99 = Percentile(v, 99);
  f.max = v.empty() ? 0 : *std::max_element(v.begin(), v.end()) / 1000.0;
  return f;
}

std::string Text(const Figures& f) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "p50 %.3f  p90 %.3f  p99 %.3f  max %.3f ms",
                f.p50, f.p90, f.p99, f.max);
  return buf;
}

std::string Json(const Figures& f) {
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "{\"p50\": %.3f, \"p90\": %.3f, \"p99\": %.3f, \"max\": %.3f}",
                f.p50, f.p90, f.p99, f.max);
  return buf;
}

// text as a JSON string, quotes included.
std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A number, or null when unknown (negative).
std::string JsonNumber(double v, const char* format = "%.1f") {
  if (v < 0) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const rlim_t descriptors = RaiseDescriptorLimit();
  if (descriptors < static_cast<rlim_t>(o.users) + kSpareDescriptors) {
    std::fprintf(stderr,
                 "load_tool: %d users need %llu open files; the limit is "
                 "%llu (ulimit -Hn)\n",
                 o.users,
                 static_cast<unsigned long long>(o.users + kSpareDescriptors),
                 static_cast<unsigned long long>(descriptors));
    return 1;
  }
  // The report goes to a pipe as often as to a terminal.
  ::signal(SIGPIPE, SIG_IGN);
  std::string addr = o.addr;
  pid_t started = 0;
  if (!o.server.empty()) {
    addr = StartServer(o, &started);
    if (addr.empty()) {
      std::fprintf(stderr, "load_tool: cannot start %s\n", o.server.c_str());
      if (started > 0) kill(started, SIGKILL);
      return 1;
    }
    o.serverPid = started;
  }
  auto stopServer = [started] {
    if (started <= 0) return;
    kill(started, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + kStartWait;
    while (waitpid(started, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(started, SIGKILL);
        waitpid(started, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  std::vector<std::string> addrs;
  for (std::size_t from = 0;;) {
    const std::size_t comma = addr.find(',', from);
    addrs.push_back(addr.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const long serverBaseKiB =
      o.serverPid > 0 ? ProcStatusKiB(o.serverPid, "VmRSS") : -1;

  // The loops run from here until the end; every user is touched on its
  // own loop only, or once the loops have stopped.
  std::vector<std::unique_ptr<Worker>> workers;
  for (int w = 0; w < o.workers; ++w) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->rng.seed(12345u + static_cast<unsigned>(w));
  }
  for (auto& w : workers) {
    w->thread = std::thread([loop = &w->loop] { loop->Run(); });
  }
  std::vector<User> users(static_cast<std::size_t>(o.users));
  for (int i = 0; i < o.users; ++i) {
    User& u = users[static_cast<std::size_t>(i)];
    char id[32];
    std::snprintf(id, sizeof id, "user%05d", i);
    u.id = id;
    u.worker = workers[static_cast<std::size_t>(i % o.workers)].get();
  }
  // Stops the loops and joins their threads; the users' connections go
  // first, since a TLS one's reading thread posts to its loop.
  auto stopLoops = [&] {
    OnEveryLoop(workers, [&](Worker& w, int) {
      w.stopped = true;
      for (User& u : users) {
        if (u.worker == &w) u.async.reset();
      }
    });
    for (User& u : users) u.blocking.reset();
    for (auto& w : workers) {
      w->loop.Stop();
      w->thread.join();
    }
  };
  std::atomic<int> failures{0};
  std::mutex firstErrorMu;
  std::string firstError;
  auto phaseFailed = [&](const base::Status& s) {
    ++failures;
    std::lock_guard<std::mutex> lock(firstErrorMu);
    if (firstError.empty()) firstError = s.text();
  };

  // Connect and join: each loop dials its users in turn (a dial blocks its
  // loop, for at most the connect timeout; the joins already issued are
  // answered meanwhile).
  const rpc::ClientOptions kConnect{.connectTimeout = std::chrono::seconds(10)};
  const Clock::time_point joinStart = Clock::now();
  OnEveryLoop(workers, [&](Worker& w, int) {
    for (std::size_t i = 0; i < users.size(); ++i) {
      User& u = users[i];
      if (u.worker != &w) continue;
      const std::string& userAddr = addrs[i % addrs.size()];
      base::Status s;
      if (o.tls) {
        rpc::TlsClientOptions tls;
        tls.caFile = o.caFile;
        base::Result<std::unique_ptr<rpc::RpcClient>> c =
            rpc::RpcClient::Connect("tcp", userAddr, tls, kConnect);
        if (c.ok()) u.blocking = std::move(c).value();
        s = c.status();
      } else {
        base::Result<std::unique_ptr<rpc::AsyncClient>> c =
            rpc::AsyncClient::Connect(w.loop, "tcp", userAddr, kConnect);
        if (c.ok()) u.async = std::move(c).value();
        s = c.status();
      }
      if (!s.ok()) {
        phaseFailed(s);
        continue;
      }
      Call(u, chat::kJoinProcedure.name, u.id, u.history,
           [&phaseFailed](base::Status st) {
             if (!st.ok()) phaseFailed(st);
           });
    }
  });
  bool settled = WaitIdle(Clock::now() + kPhaseWait);
  const double joinSeconds =
      std::chrono::duration<double>(Clock::now() - joinStart).count();
  if (!settled || failures > 0) {
    std::fprintf(stderr, "load_tool: %d joins failed%s%s\n", failures.load(),
                 firstError.empty() ? " (not answered in time)" : ", first: ",
                 firstError.c_str());
    stopLoops();
    stopServer();
    return 1;
  }
  // One unmeasured poll per user takes the notices of everyone's joining,
  // so the run measures the steady state rather than the joining storm.
  OnEveryLoop(workers, [&](Worker& w, int) {
    for (User& u : users) {
      if (u.worker != &w) continue;
      Call(u, chat::kGetMessagesProcedure.name, u.id, u.inbox,
           [](base::Status) {});
    }
  });
  settled = WaitIdle(Clock::now() + kPhaseWait);
  // Every user is joined and has nothing in flight: what the service holds
  // now is the cost of idle joined users.
  const long serverIdleKiB =
      o.serverPid > 0 ? ProcStatusKiB(o.serverPid, "VmRSS") : -1;

  // The run.
  const double serverCpuBefore =
      o.serverPid > 0 ? ProcCpuSeconds(o.serverPid) : -1;
  const double ownCpuBefore = OwnCpuSeconds();
  // Time for every loop to book its users' first calls.
  const Clock::time_point start =
      Clock::now() + milliseconds(100 + o.users / 50);
  const Schedule schedule{
      start + duration_cast<Clock::duration>(
                  std::chrono::duration<double>(o.seconds)),
      duration_cast<microseconds>(std::chrono::duration<double>(o.sendEvery))};
  OnEveryLoop(workers, [&](Worker& w, int) {
    std::uniform_int_distribution<int64_t> pollPhase(
        0, kPollPeriod.count() * 1000 - 1);
    std::uniform_int_distribution<int64_t> sendPhase(
        0, schedule.sendPeriod.count() - 1);
    for (User& u : users) {
      if (u.worker != &w) continue;
      const Clock::time_point poll = start + microseconds(pollPhase(w.rng));
      const Clock::time_point send = start + microseconds(sendPhase(w.rng));
      w.loop.At(poll, [&u, poll, &schedule] {
        Fire(u, Kind::kPoll, poll, schedule);
      });
      if (send < schedule.end) {
        w.loop.At(send, [&u, send, &schedule] {
          Fire(u, Kind::kSend, send, schedule);
        });
      }
    }
  });
  std::this_thread::sleep_until(schedule.end);
  settled = WaitIdle(Clock::now() + kFinishWait);
  const int64_t unfinished = inFlight.load();
  const double ran =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu =
      o.serverPid > 0 ? ProcCpuSeconds(o.serverPid) - serverCpuBefore : -1;
  const double ownCpu = OwnCpuSeconds() - ownCpuBefore;
  const long peakKiB =
      o.serverPid > 0 ? ProcStatusKiB(o.serverPid, "VmHWM") : -1;
  stopLoops();

  Tally all;
  for (auto& w : workers) {
    Tally& t = w->tally;
    all.pollMicros.insert(all.pollMicros.end(), t.pollMicros.begin(),
                          t.pollMicros.end());
    all.sendMicros.insert(all.sendMicros.end(), t.sendMicros.begin(),
                          t.sendMicros.end());
    all.lagMicros.insert(all.lagMicros.end(), t.lagMicros.begin(),
                         t.lagMicros.end());
    all.failed += t.failed;
    all.received += t.received;
    if (all.firstError.empty()) all.firstError = t.firstError;
  }
  if (!settled) {
    all.failed += static_cast<uint64_t>(unfinished);
    if (all.firstError.empty()) all.firstError = "no reply by the end";
  }

  std::vector<uint32_t> every = all.pollMicros;
  every.insert(every.end(), all.sendMicros.begin(), all.sendMicros.end());
  const uint64_t calls = every.size() + all.failed;
  const Figures allFig = Measure(every), polls = Measure(all.pollMicros),
                sends = Measure(all.sendMicros), lag = Measure(all.lagMicros);
  const double serverUsPerCall =
      serverCpu >= 0 && calls > 0 ? serverCpu * 1e6 / calls : -1;
  const double ownUsPerCall = calls > 0 ? ownCpu * 1e6 / calls : -1;
  const double kibPerUser =
      serverIdleKiB >= 0 && serverBaseKiB >= 0
          ? static_cast<double>(serverIdleKiB - serverBaseKiB) / o.users
          : -1;
  std::printf(
      "users %d, loops %d, %.1f s, poll every %lld ms, send every "
      "%.3f s; joined in %.2f s\n",
      o.users, o.workers, ran, static_cast<long long>(kPollPeriod.count()),
      o.sendEvery, joinSeconds);
  std::printf(
      "calls %llu (%.0f/s): polls %zu, sends %zu, failed %llu%s%s\n",
      static_cast<unsigned long long>(calls), calls / ran,
      all.pollMicros.size(), all.sendMicros.size(),
      static_cast<unsigned long long>(all.failed),
      all.firstError.empty() ? "" : ", first: ", all.firstError.c_str());
  std::printf("latency, all calls: %s\n", Text(allFig).c_str());
  std::printf("latency, polls:     %s\n", Text(polls).c_str());
  std::printf("latency, sends:     %s\n", Text(sends).c_str());
  std::printf("start lag vs schedule: %s\n", Text(lag).c_str());
  std::printf("messages received by polls: %llu (%.1f per poll)\n",
              static_cast<unsigned long long>(all.received),
              all.pollMicros.empty()
                  ? 0.0
                  : static_cast<double>(all.received) / all.pollMicros.size());
  std::printf("cpu during the run: load_tool %.1f s", ownCpu);
  if (serverCpu >= 0) std::printf(", server %.1f s", serverCpu);
  std::printf(" (of %.1f s x %u cores)\n", ran,
              std::thread::hardware_concurrency());
  std::printf("cpu per call: load_tool %.1f us", ownUsPerCall);
  if (serverUsPerCall >= 0) {
    std::printf(", server %.1f us%s", serverUsPerCall, o.tls ? " (TLS)" : "");
  }
  std::printf("\n");
  if (peakKiB >= 0) {
    std::printf(
        "server memory: peak %.1f MiB (VmHWM); %.1f MiB before joins, "
        "%.1f MiB with all joined and idle (%.2f KiB per user)\n",
        peakKiB / 1024.0, serverBaseKiB / 1024.0, serverIdleKiB / 1024.0,
        kibPerUser);
  }
  if (!o.json.empty()) {
    std::string j = "{";
    auto field = [&j](const char* name, const std::string& value) {
      if (j.size() > 1) j += ", ";
      j += '"';
      j += name;
      j += "\": ";
      j += value;
    };
    field("users", std::to_string(o.users));
    field("loops", std::to_string(o.workers));
    field("seconds", JsonNumber(ran, "%.3f"));
    field("send_every_s", JsonNumber(o.sendEvery, "%.3f"));
    field("tls", o.tls ? "true" : "false");
    field("join_seconds", JsonNumber(joinSeconds, "%.3f"));
    field("calls", std::to_string(calls));
    field("calls_per_second", JsonNumber(calls / ran));
    field("polls", std::to_string(all.pollMicros.size()));
    field("sends", std::to_string(all.sendMicros.size()));
    field("failed", std::to_string(all.failed));
    field("first_error", all.firstError.empty() ? std::string("null")
                                                : JsonString(all.firstError));
    field("latency_ms_all", Json(allFig));
    field("latency_ms_polls", Json(polls));
    field("latency_ms_sends", Json(sends));
    field("start_lag_ms", Json(lag));
    field("messages_received", std::to_string(all.received));
    field("load_tool_cpu_s", JsonNumber(ownCpu, "%.3f"));
    field("load_tool_cpu_us_per_call", JsonNumber(ownUsPerCall));
    field("server_cpu_s", JsonNumber(serverCpu, "%.3f"));
    field("server_cpu_us_per_call", JsonNumber(serverUsPerCall));
    field("server_rss_before_kib",
          JsonNumber(static_cast<double>(serverBaseKiB), "%.0f"));
    field("server_rss_idle_kib",
          JsonNumber(static_cast<double>(serverIdleKiB), "%.0f"));
    field("server_kib_per_idle_user", JsonNumber(kibPerUser, "%.3f"));
    field("server_peak_kib", JsonNumber(static_cast<double>(peakKiB), "%.0f"));
    j += "}\n";
    if (o.json == "-") {
      std::fputs(j.c_str(), stdout);
    } else {
      std::ofstream out(o.json);
      out << j;
      if (!out) {
        std::fprintf(stderr, "load_tool: cannot write %s\n", o.json.c_str());
      }
    }
  }
  stopServer();
  return all.failed == 0 ? 0 : 1;
}
