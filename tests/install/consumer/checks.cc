// A program outside the tree that uses the installed headers and libraries:
// it writes a record of its own to a value stream and reads it back, then
// serves one procedure on a loopback port with rpc::Server and calls it over
// TCP. Prints "consumer: ok" and exits 0 when everything matched, else prints
// what went wrong and exits 1.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"
#include "rpc/server.h"

namespace base = chatrpc::base;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;

struct Greeting {
  std::string Name;
  int32_t Times = 0;
  std::vector<std::string> Tags;
  bool operator==(const Greeting&) const = default;
};
CHATRPC_RECORD(Greeting, Name, Times, Tags);

namespace {

base::Status RoundTrip() {
  const Greeting sent{"alice", 3, {"a", "", "ccc"}};
  codec::StringSink sink;
  codec::ValueEncoder encoder(sink);
  if (base::Status s = encoder.WriteValue(sent); !s.ok()) return s;
  codec::StringSource source(sink.data);
  codec::ValueDecoder decoder(source);
  Greeting got;
  if (base::Status s = decoder.ReadValue(got); !s.ok()) return s;
  if (!(got == sent)) return base::Status::Error("record read back differs");
  if (source.remaining() != 0) {
    return base::Status::Error("bytes left after the record");
  }
  return {};
}

base::Status CallOverLoopback() {
  rpc::Methods methods;
  methods.Add<Greeting, Greeting>(
      "Greeter.Echo",
      [](const rpc::CallInfo&, const Greeting& in, Greeting& out) {
        out = in;
        out.Times = in.Times + 1;
        return base::Status();
      });
  rpc::ServerOptions options;
  options.listen = "127.0.0.1:0";
  // A broken client cannot hang the check: its connection is closed.
  options.idleTimeout = std::chrono::seconds(10);
  rpc::Server server(methods, options);
  if (base::Status s = server.Listen(); !s.ok()) return s;
  const std::string address = server.Address();
  server.Start();
  base::Status called = [&]() -> base::Status {
    base::Result<std::unique_ptr<rpc::RpcClient>> client =
        rpc::RpcClient::Connect("tcp", address);
    if (!client.ok()) return client.status();
    Greeting reply;
    if (base::Status s =
            (*client)->Call("Greeter.Echo", Greeting{"bob", 41, {"x"}}, reply);
        !s.ok()) {
      return s;
    }
    if (!(reply == Greeting{"bob", 42, {"x"}})) {
      return base::Status::Error("the reply differs");
    }
    return (*client)->Close();
  }();
  server.Stop();
  server.Wait();
  return called.Prefixed("calling: ");
}

}  // namespace

int main() {
  if (base::Status s = RoundTrip(); !s.ok()) {
    std::cerr << "consumer: round trip: " << s.text() << "\n";
    return 1;
  }
  if (base::Status s = CallOverLoopback(); !s.ok()) {
    std::cerr << "consumer: " << s.text() << "\n";
    return 1;
  }
  std::cout << "consumer: ok\n";
  return 0;
}
