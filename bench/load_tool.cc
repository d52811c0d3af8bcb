// load_tool: many chat users against one chat-server, for a bounded time.
//
// Opens one RpcClient connection per user, joins every user, polls each once
// (unmeasured: that takes the notices of everyone's joining), then has each
// poll ("ChatServer.GetMessages") on a fixed 500 ms schedule and send a
// message on a fixed schedule of its own (--send-every), each user starting
// at a random phase. Worker threads share the users and make the calls;
// each call's latency is the time from the start of Call to its return.
// Reports calls per second, latency percentiles, how late calls started
// against their schedule (a measure of the load tool keeping up), failures,
// and the server's peak resident memory (VmHWM from /proc).
//
//   load_tool --server build/release/server/chat-server --users 2000 --seconds
//   30 load_tool --addr 127.0.0.1:8080 --server-pid 1234 --users 100 --seconds
//   10
//
// --addr takes several addresses separated by commas (instances that share
// one chat); the users are spread over them in turn.
//
// With --server it starts that program on 127.0.0.1, port 0, with --quiet,
// no limit of connections per address nor of sends per user (and any
// --server-arg), and stops it with SIGTERM at the end. The address
// is loopback only. Exit status 0 when every call succeeded, 1 otherwise.
//
// --tls dials every connection over TLS, trusting the PEM file of --ca-file
// besides the system's store; the service must then speak TLS (for a started
// one: --server-arg --tls-cert --server-arg PATH, and the same for
// --tls-key, with a certificate for 127.0.0.1).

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
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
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

struct Options {
  int users = 2000;
  double seconds = 30;
  double sendEvery = 5;  // seconds between one user's messages
  int workers = 32;
  std::string server;  // program to start, or empty
  std::vector<std::string> serverArgs;
  std::string addr;  // or the addresses to use, separated by commas
  pid_t serverPid = 0;
  bool tls = false;
  std::string caFile;  // with tls; empty: the system's store alone
};

const char kUsage[] =
    "Usage: load_tool (--server PATH [--server-arg ARG]... |\n"
    "                  --addr HOST:PORT[,HOST:PORT]...\n"
    "                 [--server-pid PID]) [--users N] [--seconds S]\n"
    "                 [--send-every S] [--workers N] [--tls [--ca-file "
    "PATH]]\n";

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

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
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

struct User {
  std::string id;
  std::unique_ptr<rpc::RpcClient> rpc;
};

enum class Kind { kPoll, kSend };

struct Event {
  Clock::time_point due;
  int user;  // index into the worker's users
  Kind kind;
  bool operator>(const Event& o) const { return due > o.due; }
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

void RunWorker(std::vector<User*> users, const Options& o,
               Clock::time_point start, Clock::time_point end, unsigned seed,
               Tally* t) {
  std::mt19937 rng(seed);
  const auto sendPeriod =
      duration_cast<microseconds>(std::chrono::duration<double>(o.sendEvery));
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events;
  for (int i = 0; i < static_cast<int>(users.size()); ++i) {
    std::uniform_int_distribution<int64_t> pollPhase(
        0, kPollPeriod.count() * 1000 - 1);
    std::uniform_int_distribution<int64_t> sendPhase(0, sendPeriod.count() - 1);
    events.push({start + microseconds(pollPhase(rng)), i, Kind::kPoll});
    events.push({start + microseconds(sendPhase(rng)), i, Kind::kSend});
  }
  std::vector<chat::Message> inbox;
  uint64_t sent = 0;
  while (!events.empty()) {
    Event e = events.top();
    events.pop();
    if (e.due >= end) continue;  // its user is done
    std::this_thread::sleep_until(e.due);
    User& u = *users[e.user];
    const Clock::time_point began = Clock::now();
    t->lagMicros.push_back(static_cast<uint32_t>(
        duration_cast<microseconds>(began - e.due).count()));
    base::Status s;
    if (e.kind == Kind::kPoll) {
      inbox.clear();
      s = u.rpc->Call(chat::kGetMessagesProcedure, u.id, inbox);
    } else {
      bool ok = false;
      chat::Message m{u.id, "load message " + std::to_string(sent++),
                      codec::Time()};
      s = u.rpc->Call(chat::kSendMessageProcedure, m, ok);
    }
    const auto took = static_cast<uint32_t>(
        duration_cast<microseconds>(Clock::now() - began).count());
    if (!s.ok()) {
      Fail(*t, s);
    } else if (e.kind == Kind::kPoll) {
      t->pollMicros.push_back(took);
      t->received += inbox.size();
    } else {
      t->sendMicros.push_back(took);
    }
    // Fixed schedules; a call that started late does not shift later ones,
    // and points already missed are skipped rather than made up.
    const auto period = e.kind == Kind::kPoll
                            ? duration_cast<microseconds>(kPollPeriod)
                            : sendPeriod;
    e.due += period;
    const auto now = Clock::now();
    if (e.due < now) e.due += period * ((now - e.due) / period + 1);
    events.push(e);
  }
}

double Percentile(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k =
      std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

std::string Figures(std::vector<uint32_t> v) {
  char buf[160];
  const double max =
      v.empty() ? 0 : *std::max_element(v.begin(), v.end()) / 1000.0;
  std::snprintf(buf, sizeof buf, "p50 %.3f  p90 %.3f  p99 %.3f  max %.3f ms",
                Percentile(v, 50), Percentile(v, 90), Percentile(v, 99), max);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  RaiseDescriptorLimit();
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
  std::vector<std::string> addrs;
  for (std::size_t from = 0;;) {
    const std::size_t comma = addr.find(',', from);
    addrs.push_back(addr.substr(from, comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  const long serverBaseKiB =
      o.serverPid > 0 ? ProcStatusKiB(o.serverPid, "VmRSS") : -1;

  // Connect and join, spread over the workers.
  std::vector<User> users(static_cast<std::size_t>(o.users));
  std::atomic<int> joinFailures{0};
  std::string joinError;
  std::mutex joinErrorMu;
  const Clock::time_point joinStart = Clock::now();
  {
    std::vector<std::thread> joiners;
    const int n = std::min(o.workers, 16);
    for (int w = 0; w < n; ++w) {
      joiners.emplace_back([&, w] {
        for (int i = w; i < o.users; i += n) {
          User& u = users[static_cast<std::size_t>(i)];
          char id[32];
          std::snprintf(id, sizeof id, "user%05d", i);
          u.id = id;
          const std::string& userAddr =
              addrs[static_cast<std::size_t>(i) % addrs.size()];
          rpc::TlsClientOptions tls;
          tls.caFile = o.caFile;
          base::Result<std::unique_ptr<rpc::RpcClient>> c =
              o.tls ? rpc::RpcClient::Connect("tcp", userAddr, tls)
                    : rpc::RpcClient::Connect("tcp", userAddr);
          base::Status s = c.status();
          if (c.ok()) {
            u.rpc = std::move(*c);
            std::vector<chat::Message> history;
            s = u.rpc->Call(chat::kJoinProcedure, u.id, history);
          }
          if (!s.ok()) {
            ++joinFailures;
            std::lock_guard<std::mutex> lock(joinErrorMu);
            if (joinError.empty()) joinError = s.text();
          }
        }
      });
    }
    for (std::thread& t : joiners) t.join();
  }
  const double joinSeconds =
      std::chrono::duration<double>(Clock::now() - joinStart).count();
  if (joinFailures > 0) {
    std::fprintf(stderr, "load_tool: %d joins failed, first: %s\n",
                 joinFailures.load(), joinError.c_str());
    if (started > 0) kill(started, SIGTERM);
    return 1;
  }
  // One unmeasured poll per user takes the notices of everyone's joining,
  // so the run measures the steady state rather than the joining storm.
  {
    std::vector<std::thread> drainers;
    const int n = std::min(o.workers, 16);
    for (int w = 0; w < n; ++w) {
      drainers.emplace_back([&, w] {
        std::vector<chat::Message> inbox;
        for (int i = w; i < o.users; i += n) {
          User& u = users[static_cast<std::size_t>(i)];
          (void)u.rpc->Call(chat::kGetMessagesProcedure, u.id, inbox);
        }
      });
    }
    for (std::thread& t : drainers) t.join();
  }

  // The run.
  const double serverCpuBefore =
      o.serverPid > 0 ? ProcCpuSeconds(o.serverPid) : -1;
  const double ownCpuBefore = OwnCpuSeconds();
  const Clock::time_point start = Clock::now() + milliseconds(100);
  const Clock::time_point end =
      start +
      duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::vector<Tally> tallies(static_cast<std::size_t>(o.workers));
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < o.workers; ++w) {
      std::vector<User*> mine;
      for (int i = w; i < o.users; i += o.workers) {
        mine.push_back(&users[static_cast<std::size_t>(i)]);
      }
      workers.emplace_back(RunWorker, std::move(mine), std::cref(o), start, end,
                           12345u + static_cast<unsigned>(w),
                           &tallies[static_cast<std::size_t>(w)]);
    }
    for (std::thread& t : workers) t.join();
  }
  const double ran =
      std::chrono::duration<double>(Clock::now() - start).count();
  const double serverCpu =
      o.serverPid > 0 ? ProcCpuSeconds(o.serverPid) - serverCpuBefore : -1;
  const double ownCpu = OwnCpuSeconds() - ownCpuBefore;

  Tally all;
  for (Tally& t : tallies) {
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
  const long peakKiB =
      o.serverPid > 0 ? ProcStatusKiB(o.serverPid, "VmHWM") : -1;
  for (User& u : users) (void)u.rpc->Close();

  std::vector<uint32_t> every = all.pollMicros;
  every.insert(every.end(), all.sendMicros.begin(), all.sendMicros.end());
  const uint64_t calls = every.size() + all.failed;
  std::printf(
      "users %d, workers %d, %.1f s, poll every %lld ms, send every "
      "%.1f s; joined in %.2f s\n",
      o.users, o.workers, ran, static_cast<long long>(kPollPeriod.count()),
      o.sendEvery, joinSeconds);
  std::printf(
      "calls %llu (%.0f/s): polls %zu, sends %zu, failed %llu%s%s\n",
      static_cast<unsigned long long>(calls), calls / ran,
      all.pollMicros.size(), all.sendMicros.size(),
      static_cast<unsigned long long>(all.failed),
      all.firstError.empty() ? "" : ", first: ", all.firstError.c_str());
  std::printf("latency, all calls: %s\n", Figures(every).c_str());
  std::printf("latency, polls:     %s\n", Figures(all.pollMicros).c_str());
  std::printf("latency, sends:     %s\n", Figures(all.sendMicros).c_str());
  std::printf("start lag vs schedule: %s\n", Figures(all.lagMicros).c_str());
  std::printf("messages received by polls: %llu (%.1f per poll)\n",
              static_cast<unsigned long long>(all.received),
              all.pollMicros.empty()
                  ? 0.0
                  : static_cast<double>(all.received) / all.pollMicros.size());
  std::printf("cpu during the run: load_tool %.1f s", ownCpu);
  if (serverCpu >= 0) std::printf(", server %.1f s", serverCpu);
  std::printf(" (of %.1f s x 2 cores)\n", ran);
  if (serverCpu >= 0 && calls > 0) {
    std::printf("server cpu per call: %.1f us%s\n", serverCpu * 1e6 / calls,
                o.tls ? " (TLS)" : "");
  }
  if (peakKiB >= 0) {
    std::printf("server memory: peak %.1f MiB (VmHWM), %.1f MiB before joins\n",
                peakKiB / 1024.0, serverBaseKiB / 1024.0);
  }

  if (started > 0) {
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
  }
  return all.failed == 0 ? 0 : 1;
}
