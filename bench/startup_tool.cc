// startup_tool: the client's start-up time and peak memory against a local
// chat-server, beside a floor program that only connects and exits, and the
// client's CPU use while it sits idle with its poller running.
//
//   startup_tool [--tls CERT KEY --ca-file CA] <client> <chat-server> [runs=20]
//                [idle seconds=30]
//   startup_tool --floor <host:port>     (the floor; used by the above)
//
// With --tls the chat-server presents CERT and KEY (a certificate for
// 127.0.0.1) and the client dials tls://, trusting CA through CHAT_CA_FILE;
// the floor still only connects.
//
// Start-up is the time from fork to the client's first prompt on its output
// (connect, join, history, poller started), against fork to exit for the
// floor; peak memory is the child's maximum resident set (wait4). Prints
// medians. Idle CPU is the CPU time of all the client's threads over the
// idle period, as a share of one core.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace base = chatrpc::base;

namespace {

using Clock = std::chrono::steady_clock;

// The floor: resolve nothing, connect to an IPv4 address, exit.
int Floor(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port =
      htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  if (colon == std::string::npos ||
      ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return 2;
  }
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0
             ? 0
             : 1;
}

struct Child {
  pid_t pid = -1;
  base::UniqueFd in, out;
};

// Starts argv with pipes on its standard input and output; standard error
// goes to /dev/null.
Child Spawn(std::vector<std::string> args) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(3);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    for (int fd : {in[0], in[1], out[0], out[1], null}) ::close(fd);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in.Reset(in[1]);
  c.out.Reset(out[0]);
  return c;
}

// Reads the child's output until it holds text; false on end or timeout.
bool WaitForOutput(int fd, const std::string& text,
                   std::chrono::seconds timeout) {
  std::string seen;
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// Reaps the child; its peak resident set in KiB, or -1.
long Reap(pid_t pid) {
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  return ru.ru_maxrss;
}

// CPU time a running process has used so far, all its threads, in
// nanoseconds (the first field of each thread's schedstat).
double CpuNs(pid_t pid) {
  double total = 0;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    double ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    total += ns;
  }
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--floor") return Floor(argv[2]);
  const char* const self0 = argv[0];
  std::vector<std::string> tlsArgs;  // the chat-server's, with --tls
  if (argc > 5 && std::string(argv[1]) == "--tls" &&
      std::string(argv[4]) == "--ca-file") {
    tlsArgs = {"--tls-cert", argv[2], "--tls-key", argv[3]};
    // The client reads it from the environment it inherits.
    ::setenv("CHAT_CA_FILE", argv[5], 1);
    argc -= 5;
    argv += 5;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s [--tls CERT KEY --ca-file CA] <client> "
                 "<chat-server> [runs=20] [idle seconds=30]\n",
                 self0);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string client = argv[1], server = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  const int idleSeconds = argc > 4 ? std::atoi(argv[4]) : 30;
  char self[4096];
  const ssize_t selfLen = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (selfLen <= 0) return 3;
  self[selfLen] = '\0';

  const std::string portFile =
      "/tmp/startup_tool." + std::to_string(::getpid());
  std::vector<std::string> serverArgs = {
      server, "--listen", "127.0.0.1:0", "--port-file", portFile, "--quiet"};
  serverArgs.insert(serverArgs.end(), tlsArgs.begin(), tlsArgs.end());
  Child srv = Spawn(serverArgs);
  std::string addr;
  for (int i = 0; i < 500 && addr.empty(); ++i) {
    std::ifstream(portFile) >> addr;
    if (addr.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::remove(portFile.c_str());
  if (addr.empty()) {
    std::fprintf(stderr, "chat-server did not start\n");
    return 1;
  }
  const std::string clientAddr = tlsArgs.empty() ? addr : "tls://" + addr;

  std::vector<double> floorMs, floorKb, clientMs, clientKb;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    Child f = Spawn({self, "--floor", addr});
    f.in.Reset();
    const long kb = Reap(f.pid);
    floorMs.push_back(Ms(Clock::now() - t0));
    floorKb.push_back(static_cast<double>(kb));

    t0 = Clock::now();
    Child c = Spawn({client, "bench" + std::to_string(i), clientAddr});
    if (!WaitForOutput(c.out.get(), "exit.\n> ", std::chrono::seconds(10))) {
      std::fprintf(stderr, "client did not reach its prompt\n");
      ::kill(c.pid, SIGKILL);
      Reap(c.pid);
      ::kill(srv.pid, SIGTERM);
      Reap(srv.pid);
      return 1;
    }
    clientMs.push_back(Ms(Clock::now() - t0));
    c.in.Reset();  // end of input: the client closes and exits
    clientKb.push_back(static_cast<double>(Reap(c.pid)));
  }
  const double fMs = Median(floorMs), fKb = Median(floorKb);
  const double cMs = Median(clientMs), cKb = Median(clientKb);
  std::printf("runs: %d (medians)\n", runs);
  std::printf("floor  (connect and exit): %7.2f ms  %7.0f KiB peak\n", fMs,
              fKb);
  std::printf("client (to first prompt):  %7.2f ms  %7.0f KiB peak\n", cMs,
              cKb);
  std::printf("ratio client/floor:        %7.2fx     %7.2fx\n", cMs / fMs,
              cKb / fKb);

  if (idleSeconds > 0) {
    Child c = Spawn({client, "idle", clientAddr});
    if (WaitForOutput(c.out.get(), "exit.\n> ", std::chrono::seconds(10))) {
      const double before = CpuNs(c.pid);
      std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
      const double seconds = (CpuNs(c.pid) - before) / 1e9;
      std::printf("idle CPU over %d s: %.3f s of CPU = %.3f%% of one core\n",
                  idleSeconds, seconds, 100.0 * seconds / idleSeconds);
    }
    c.in.Reset();
    Reap(c.pid);
  }
  ::kill(srv.pid, SIGTERM);
  Reap(srv.pid);
  return 0;
}
