// kv-server [host:port]: serves the key-value store of kv.h until SIGINT or
// SIGTERM. Prints "listening on <address>" once it accepts calls (port 0
// picks a free port). The store lives in memory.
#include <csignal>
#include <cstdio>
#include <map>
#include <string>

#include "base/status.h"
#include "examples/kvstore/kv.h"
#include "rpc/server.h"

namespace base = chatrpc::base;
namespace rpc = chatrpc::rpc;

namespace {

// Every handler runs on the server's one loop thread, so the store needs no
// lock.
struct Store {
  std::map<std::string, kv::Bytes> entries;
  uint64_t version = 0;
  uint64_t bytes = 0;
};

void AddProcedures(rpc::Methods& methods, Store& store) {
  methods.Add(kv::kPut, [&store](const rpc::CallInfo&, const kv::PutArgs& put,
                                 uint64_t& version) {
    if (put.Key.empty()) return base::Status::Error("empty key");
    kv::Bytes& slot = store.entries[put.Key];
    store.bytes = store.bytes - slot.size() + put.Value.size();
    slot = put.Value;
    version = ++store.version;
    return base::Status();
  });
  methods.Add(kv::kGet, [&store](const rpc::CallInfo&, const std::string& key,
                                 kv::GetReply& reply) {
    auto it = store.entries.find(key);
    if (it != store.entries.end()) {
      reply.Found = true;
      reply.Value = it->second;
    }
    return base::Status();
  });
  methods.Add(
      kv::kScan, [&store](const rpc::CallInfo&, const kv::ScanArgs& scan,
                          kv::ScanReply& reply) {
        uint64_t returned = 0;
        for (auto it = store.entries.lower_bound(scan.Prefix);
             it != store.entries.end() && it->first.starts_with(scan.Prefix);
             ++it) {
          if (scan.Limit != 0 && reply.Entries.size() == scan.Limit) break;
          reply.Entries.insert(*it);
          returned += it->second.size();
        }
        reply.Version = store.version;
        reply.StoredBytes = store.bytes;
        reply.Share = store.bytes == 0 ? 0
                                       : static_cast<double>(returned) /
                                             static_cast<double>(store.bytes);
        return base::Status();
      });
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that has gone must cost a failed write, not the service.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 2) {
    std::fprintf(stderr, "usage: kv-server [host:port]\n");
    return 2;
  }
  Store store;
  rpc::Methods methods;
  AddProcedures(methods, store);

  rpc::ServerOptions options;
  options.listen = argc == 2 ? argv[1] : "127.0.0.1:7070";
  rpc::Server server(methods, options);
  server.OnLog([](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (base::Status s = server.Listen(); !s.ok()) {
    std::fprintf(stderr, "kv-server: %s\n", s.text().c_str());
    return 1;
  }
  server.StopOnSignals({SIGINT, SIGTERM});
  std::printf("listening on %s\n", server.Address().c_str());
  std::fflush(stdout);
  server.Run();
  return 0;
}
