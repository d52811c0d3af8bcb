// The consumer's checks, built as a shared library of its own, so that the
// installed libraries are shown to link into one (static ones must be
// position-independent for that).
#include "checks.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/version.h"
#include "codec/codec.h"
#include "rpc/methods.h"
#include "rpc/rpc_client.h"
#include "rpc/server.h"

namespace base = chatrpc::base;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;

// Serves as the record of both checks: the stream round trip, and the argument and reply of the
// call. The defaulted operator== compares all three fields, so a field lost or changed on the way
// fails the check.
struct Greeting {
  std::string Name;
  int32_t Times = 0;
  std::vector<std::string> Tags;
  bool operator==(const Greeting&) const = default;
};
CHATRPC_RECORD(Greeting, Name, Times, Tags);

namespace {

base::Status RoundTrip() {
  // The empty string between two others shows that an empty list element keeps its place.
  const Greeting sent{"alice", 3, {"a", "", "ccc"}};
  codec::StringSink sink;
  codec::ValueEncoder encoder(sink);
  if (base::Status s = encoder.WriteValue(sent); !s.ok()) return s;
  codec::StringSource source(sink.data);
  codec::ValueDecoder decoder(source);
  Greeting got;
  if (base::Status s = decoder.ReadValue(got); !s.ok()) return s;
  if (!(got == sent)) return base::Status::Error("record read back differs");
  // Equality alone would miss surplus output: the decoder must use up exactly the bytes the
  // encoder wrote.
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
        // The change proves that the reply came from this handler and is not the argument handed
        // back: 41 goes in, 42 must come out.
        out.Times = in.Times + 1;
        return base::Status();
      });
  rpc::ServerOptions options;
  // Port 0 lets the system pick a free port, so the address to dial is known only after Listen
  // succeeds.
  options.listen = "127.0.0.1:0";
  // A broken client cannot hang the check: its connection is closed.
  options.idleTimeout = std::chrono::seconds(10);
  rpc::Server server(methods, options);
  if (base::Status s = server.Listen(); !s.ok()) return s;
  const std::string address = server.Address();
  server.Start();
  // The client's part runs in a lambda so that each early return still reaches Stop and Wait
  // below. The client is also destroyed when the lambda returns, before the server stops.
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
    // A failed close fails the check too, even after a correct reply.
    return (*client)->Close();
  }();
  server.Stop();
  server.Wait();
  return called.Prefixed("calling: ");
}

}  // namespace

int RunChecks(std::string_view expectedVersion) {
  // Compared first, so that a mismatch of headers and package is reported as such before any codec
  // or network step runs.
  if (expectedVersion != CHATRPC_VERSION_STRING) {
    std::cerr << "consumer: the headers say version " << CHATRPC_VERSION_STRING
              << ", the package " << expectedVersion << "\n";
    return 1;
  }
  if (base::Status s = RoundTrip(); !s.ok()) {
    std::cerr << "consumer: round trip: " << s.text() << "\n";
    return 1;
  }
  if (base::Status s = CallOverLoopback(); !s.ok()) {
    std::cerr << "consumer: " << s.text() << "\n";
    return 1;
  }
  std::cout << "consumer: ok (chatrpc " << CHATRPC_VERSION_MAJOR << "."
            << CHATRPC_VERSION_MINOR << "." << CHATRPC_VERSION_PATCH << ")\n";
  return 0;
}
