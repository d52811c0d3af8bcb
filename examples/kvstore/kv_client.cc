// kv-client <host:port> <command>...: calls the key-value store of kv.h.
//   put KEY VALUE    stores VALUE (its bytes as given) under KEY
//   get KEY          prints the value, or "not found" (exit 1)
//   scan [PREFIX [LIMIT]]
//                    prints every entry whose key starts with PREFIX
// Values are printed as text when they are printable ASCII, else as hex.
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "examples/kvstore/kv.h"
#include "rpc/rpc_client.h"

namespace base = chatrpc::base;
namespace rpc = chatrpc::rpc;

namespace {

std::string Show(const kv::Bytes& value) {
  bool printable = true;
  for (uint8_t b : value) printable = printable && std::isprint(b) != 0;
  if (printable) return std::string(value.begin(), value.end());
  std::string hex = "0x";
  for (uint8_t b : value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

int Usage() {
  std::fprintf(stderr,
               "usage: kv-client host:port put KEY VALUE | get KEY | "
               "scan [PREFIX [LIMIT]]\n");
  return 2;
}

int Fail(const base::Status& s) {
  std::fprintf(stderr, "kv-client: %s\n", s.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Output to a reader that has gone fails a write instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) return Usage();
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  auto client = rpc::RpcClient::Connect("tcp", argv[1]);
  if (!client.ok()) return Fail(client.status());
  rpc::RpcClient& rpc = **client;

  if (args[0] == "put" && args.size() == 3) {
    kv::PutArgs put{std::string(args[1]),
                    kv::Bytes(args[2].begin(), args[2].end())};
    uint64_t version = 0;
    if (base::Status s = rpc.Call(kv::kPut, put, version); !s.ok()) {
      return Fail(s);
    }
    std::printf("stored %s (version %llu)\n", put.Key.c_str(),
                static_cast<unsigned long long>(version));
    return 0;
  }
  if (args[0] == "get" && args.size() == 2) {
    const std::string key(args[1]);
    kv::GetReply reply;
    if (base::Status s = rpc.Call(kv::kGet, key, reply); !s.ok())
      return Fail(s);
    if (!reply.Found) {
      std::printf("not found\n");
      return 1;
    }
    std::printf("%s\n", Show(reply.Value).c_str());
    return 0;
  }
  if (args[0] == "scan" && args.size() <= 3) {
    kv::ScanArgs scan;
    if (args.size() >= 2) scan.Prefix = args[1];
    if (args.size() == 3) {
      const char* end = args[2].data() + args[2].size();
      auto [at, ec] = std::from_chars(args[2].data(), end, scan.Limit);
      if (ec != std::errc() || at != end) return Usage();
    }
    kv::ScanReply reply;
    if (base::Status s = rpc.Call(kv::kScan, scan, reply); !s.ok())
      return Fail(s);
    for (const auto& [key, value] : reply.Entries) {
      std::printf("%s = %s\n", key.c_str(), Show(value).c_str());
    }
    std::printf("entries %zu, %.0f%% of the %llu bytes stored, version %llu\n",
                reply.Entries.size(), reply.Share * 100,
                static_cast<unsigned long long>(reply.StoredBytes),
                static_cast<unsigned long long>(reply.Version));
    return 0;
  }
  return Usage();
}
