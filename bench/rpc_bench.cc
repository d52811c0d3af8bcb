// The call layer on loopback: one RpcClient against the serving side of this
// layer (ThreadedServer), next to hand-written exchanges of the same byte
// sizes on raw blocking sockets, the floor that the call layer sits on.
//
//   RoundTrip         one small call at a time; per round also one raw
//                     ping-pong, so both see the same machine at the same
//                     moments. Counters: p50/p99 of each in microseconds,
//                     and rpc_p50 / raw_p50.
//   SequentialCalls   calls per second, one call at a time.
//   PipelinedCalls    calls per second from 2 calling threads sharing the
//                     client (threads:2).
//   AsyncCalls/N      calls per second from one thread keeping N calls in
//                     flight with CallAsync.
//   RawPipelined/N    the same exchange by hand: one thread keeps N requests
//                     of the call's size in flight, the server answers each
//                     with the reply's size (N = 2, as many as the 2 calling
//                     threads have; N = 64, as many as AsyncCalls/64).
//   RateRounds        the rates above (sequential, 2 threads, 64 in flight
//                     from one thread, raw with 2 and with 64 in flight) in
//                     short alternating rounds, so all see the same machine;
//                     medians of the rounds and their ratios. On a shared
//                     machine, read this one.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "codec/codec.h"
#include "net/net.h"
#include "rpc/call_session.h"
#include "rpc/records.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/threaded_server.h"

namespace base = chatrpc::base;
namespace codec = chatrpc::codec;
namespace net = chatrpc::net;
namespace rpc = chatrpc::rpc;
namespace testutil = chatrpc::testutil;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kMethod = "Bench.Ping";
const std::string kArg = "ping";
const std::string kReply = "pong";

void Die(const std::string& what) {
  std::fprintf(stderr, "rpc_bench: %s\n", what.c_str());
  std::exit(1);
}

// The bytes of one call and one reply once the stream's descriptions have
// gone: what every call after the first puts on the wire.
struct WireSizes {
  std::size_t call = 0, reply = 0;
};
WireSizes SteadySizes() {
  codec::StringSink callSink, replySink;
  codec::ValueEncoder calls(callSink), replies(replySink);
  for (uint64_t seq = 0; seq < 2; ++seq) {
    callSink.data.clear();
    replySink.data.clear();
    if (!calls.WriteValue(rpc::Request{kMethod, seq}).ok() ||
        !calls.WriteValue(kArg).ok() ||
        !replies.WriteValue(rpc::Response{kMethod, seq, ""}).ok() ||
        !replies.WriteValue(kReply).ok()) {
      Die("encoding the sizes");
    }
  }
  return {callSink.data.size(), replySink.data.size()};
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  return net::WriteAll(fd, bytes, &sent).ok() && sent == bytes.size();
}

bool RecvAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// A raw server: reads requests of `in` bytes and answers each complete one
// with `out` bytes, all answers to one read in one send, as the serving side
// of the call layer does.
class RawServer {
 public:
  RawServer(std::size_t in, std::size_t out) : in_(in), out_(out) {
    base::Result<base::UniqueFd> fd = net::Listen("127.0.0.1", 0);
    if (!fd.ok()) Die("raw server: " + fd.status().text());
    listener_ = std::move(fd.value());
    address_ = net::LocalAddress(listener_.get());
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    (void)shutdown(conn_.get(), SHUT_RDWR);
    thread_.join();
  }

  // A client connection, blocking, no-delay on.
  base::UniqueFd Dial() {
    base::Result<base::UniqueFd> fd = net::Dial("tcp", address_);
    if (!fd.ok()) Die("raw client: " + fd.status().text());
    net::ConfigureSocket(fd->get());
    return std::move(fd.value());
  }

 private:
  void Serve() {
    conn_.Reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn_.valid()) return;
    net::ConfigureSocket(conn_.get());
    std::array<char, 64 * 1024> buf;
    std::string replies;
    std::size_t partial = 0;  // bytes of a request not yet complete
    for (;;) {
      const ssize_t n = recv(conn_.get(), buf.data(), buf.size(), 0);
      if (n <= 0) return;
      partial += static_cast<std::size_t>(n);
      replies.assign((partial / in_) * out_, 'r');
      partial %= in_;
      if (!replies.empty() && !SendAll(conn_.get(), replies)) {
        return;
      }
    }
  }

  const std::size_t in_, out_;
  base::UniqueFd listener_;
  base::UniqueFd conn_;
  std::string address_;
  std::thread thread_;
};

// The serving side of the call layer with one procedure, and a client.
struct RpcSetup {
  RpcSetup() {
    methods.Add<std::string, std::string>(
        kMethod,
        [](const rpc::CallInfo&, const std::string&,
           std::string& reply) -> base::Status {
          reply = kReply;
          return {};
        });
    if (base::Status s = server.Start(); !s.ok()) Die(s.text());
    auto c = rpc::RpcClient::Connect("tcp", server.Address());
    if (!c.ok()) Die(c.status().text());
    client = std::move(c.value());
    Call();  // the descriptions go with the first call; keep them out
  }
  void Call() {
    std::string reply;
    if (base::Status s = client->Call(kMethod, kArg, reply); !s.ok()) {
      Die(s.text());
    }
  }

  rpc::Methods methods;
  testutil::ThreadedServer server{methods};
  std::unique_ptr<rpc::RpcClient> client;
};

// Keeps up to `window` CallAsync calls in flight from the calling thread.
// Each call decodes into a reply holder of its own among `window` slots; its
// completion hands the slot back.
class AsyncWindow {
 public:
  AsyncWindow(rpc::RpcClient& client, int window)
      : client_(client), replies_(static_cast<std::size_t>(window)) {
    base::MutexLock lock(mu_);
    for (int i = 0; i < window; ++i) free_.push_back(i);
  }
  // Waits for the last call to complete: the slots live in this object.
  ~AsyncWindow() { Drain(); }

  // Starts one call, first waiting for a free slot.
  void Call() {
    int slot;
    {
      base::MutexLock lock(mu_);
      while (free_.empty()) freed_.Wait(mu_);
      slot = free_.back();
      free_.pop_back();
    }
    client_.CallAsync(kMethod, kArg, replies_[static_cast<std::size_t>(slot)],
                      [this, slot](base::Status s) {
                        if (!s.ok()) Die(s.text());
                        base::MutexLock lock(mu_);
                        free_.push_back(slot);
                        freed_.Signal();
                      });
  }
  // Waits until no call is in flight.
  void Drain() {
    base::MutexLock lock(mu_);
    while (free_.size() < replies_.size()) freed_.Wait(mu_);
  }

 private:
  rpc::RpcClient& client_;
  std::vector<std::string> replies_;
  base::Mutex mu_;
  base::CondVar freed_;
  std::vector<int> free_ CHATRPC_GUARDED_BY(mu_);
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t i =
      std::min(v.size() - 1,
               static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i),
                   v.end());
  return v[i];
}

// CPU time of the whole process (client, reading thread and server), in
// microseconds: with 2 cores, what a call costs bounds how many fit a second.
double ProcessCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 +
         static_cast<double>(ts.tv_nsec) / 1e3;
}

void SetCpuPerCall(benchmark::State& state, double cpuStart) {
  const double calls = static_cast<double>(state.iterations()) *
                       static_cast<double>(state.threads());
  state.counters["process_cpu_us_per_call"] =
      calls > 0 ? (ProcessCpuMicros() - cpuStart) / calls : 0;
}

double MicrosSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_RoundTrip(benchmark::State& state) {
  const WireSizes sizes = SteadySizes();
  RpcSetup rpcSide;
  RawServer raw(sizes.call, sizes.reply);
  base::UniqueFd rawConn = raw.Dial();
  std::string request(sizes.call, 'q'), reply(sizes.reply, '\0');
  std::vector<double> rpcUs, rawUs;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    rpcSide.Call();
    rpcUs.push_back(MicrosSince(t0));
    t0 = Clock::now();
    if (!SendAll(rawConn.get(), request) ||
        !RecvAll(rawConn.get(), reply.data(), reply.size())) {
      Die("raw ping-pong");
    }
    rawUs.push_back(MicrosSince(t0));
  }
  const double rpcP50 = Percentile(rpcUs, 0.5), rawP50 = Percentile(rawUs, 0.5);
  state.counters["rpc_p50_us"] = rpcP50;
  state.counters["rpc_p99_us"] = Percentile(rpcUs, 0.99);
  state.counters["raw_p50_us"] = rawP50;
  state.counters["raw_p99_us"] = Percentile(rawUs, 0.99);
  state.counters["p50_ratio"] = rawP50 > 0 ? rpcP50 / rawP50 : 0;
  state.counters["call_bytes"] = static_cast<double>(sizes.call);
  state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SequentialCalls(benchmark::State& state) {
  RpcSetup rpcSide;
  const double cpu = ProcessCpuMicros();
  for (auto _ : state) rpcSide.Call();
  SetCpuPerCall(state, cpu);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SequentialCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Shared by the threads of one PipelinedCalls run; made by its Setup.
std::unique_ptr<RpcSetup> gShared;
double gCpuStart = 0;

void BM_PipelinedCalls(benchmark::State& state) {
  for (auto _ : state) gShared->Call();
  // Thread 0 speaks for the process (threads' counters are summed).
  if (state.thread_index() == 0) SetCpuPerCall(state, gCpuStart);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PipelinedCalls)
    ->Setup([](const benchmark::State&) {
      gShared = std::make_unique<RpcSetup>();
      gCpuStart = ProcessCpuMicros();
    })
    ->Teardown([](const benchmark::State&) { gShared.reset(); })
    ->Threads(2)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

constexpr int kAsyncInFlight = 64;

void BM_AsyncCalls(benchmark::State& state) {
  RpcSetup rpcSide;
  const double cpu = ProcessCpuMicros();
  {
    AsyncWindow window(*rpcSide.client, static_cast<int>(state.range(0)));
    for (auto _ : state) window.Call();
  }
  SetCpuPerCall(state, cpu);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsyncCalls)
    ->Arg(kAsyncInFlight)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_RawPipelined(benchmark::State& state) {
  const WireSizes sizes = SteadySizes();
  RawServer raw(sizes.call, sizes.reply);
  const double cpu = ProcessCpuMicros();
  base::UniqueFd conn = raw.Dial();
  std::string request(sizes.call, 'q'), reply(sizes.reply, '\0');
  const int inFlight = static_cast<int>(state.range(0));
  for (int i = 0; i < inFlight; ++i) {
    if (!SendAll(conn.get(), request)) Die("raw send");
  }
  for (auto _ : state) {
    // One reply in, one request out: inFlight stay outstanding.
    if (!RecvAll(conn.get(), reply.data(), reply.size()) ||
        !SendAll(conn.get(), request)) {
      Die("raw pipelined");
    }
  }
  for (int i = 0; i < inFlight; ++i) {
    if (!RecvAll(conn.get(), reply.data(), reply.size())) Die("raw drain");
  }
  SetCpuPerCall(state, cpu);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawPipelined)
    ->Arg(2)
    ->Arg(kAsyncInFlight)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Exchanges with inFlight requests kept outstanding on a raw connection.
void RawExchanges(int fd, const std::string& request, std::string& reply,
                  int count, int inFlight) {
  for (int i = 0; i < count; ++i) {
    if (i >= inFlight && !RecvAll(fd, reply.data(), reply.size())) {
      Die("raw pipelined");
    }
    if (!SendAll(fd, request)) Die("raw pipelined");
  }
  for (int i = 0; i < std::min(count, inFlight); ++i) {
    if (!RecvAll(fd, reply.data(), reply.size())) Die("raw drain");
  }
}

double RatePerSecond(int calls, Clock::time_point t0) {
  return calls / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_RateRounds(benchmark::State& state) {
  constexpr int kPerRound = 2000;
  const WireSizes sizes = SteadySizes();
  RpcSetup rpcSide;
  RawServer raw(sizes.call, sizes.reply);
  base::UniqueFd rawConn = raw.Dial();
  std::string request(sizes.call, 'q'), reply(sizes.reply, '\0');
  std::vector<double> sequential, pipelined, async, rawPipelined, rawDeep;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) rpcSide.Call();
    sequential.push_back(RatePerSecond(kPerRound, t0));

    t0 = Clock::now();
    {
      std::jthread a([&] {
        for (int i = 0; i < kPerRound / 2; ++i) rpcSide.Call();
      });
      std::jthread b([&] {
        for (int i = 0; i < kPerRound / 2; ++i) rpcSide.Call();
      });
    }
    pipelined.push_back(RatePerSecond(kPerRound, t0));

    t0 = Clock::now();
    {
      AsyncWindow window(*rpcSide.client, kAsyncInFlight);
      for (int i = 0; i < kPerRound; ++i) window.Call();
    }
    async.push_back(RatePerSecond(kPerRound, t0));

    t0 = Clock::now();
    RawExchanges(rawConn.get(), request, reply, kPerRound, 2);
    rawPipelined.push_back(RatePerSecond(kPerRound, t0));

    t0 = Clock::now();
    RawExchanges(rawConn.get(), request, reply, kPerRound, kAsyncInFlight);
    rawDeep.push_back(RatePerSecond(kPerRound, t0));
  }
  const double seq = Percentile(sequential, 0.5);
  const double pipe = Percentile(pipelined, 0.5);
  const double async64 = Percentile(async, 0.5);
  const double rawPipe = Percentile(rawPipelined, 0.5);
  const double raw64 = Percentile(rawDeep, 0.5);
  state.counters["sequential_per_s"] = seq;
  state.counters["pipelined_per_s"] = pipe;
  state.counters["async64_per_s"] = async64;
  state.counters["raw_pipelined_per_s"] = rawPipe;
  state.counters["raw64_per_s"] = raw64;
  state.counters["pipelined_over_sequential"] = seq > 0 ? pipe / seq : 0;
  state.counters["pipelined_over_raw"] = rawPipe > 0 ? pipe / rawPipe : 0;
  state.counters["async64_over_sequential"] = seq > 0 ? async64 / seq : 0;
  state.counters["async64_over_raw"] = rawPipe > 0 ? async64 / rawPipe : 0;
  state.counters["async64_over_raw64"] = raw64 > 0 ? async64 / raw64 : 0;
}
BENCHMARK(BM_RateRounds)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
