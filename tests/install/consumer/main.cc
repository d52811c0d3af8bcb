// A program outside the tree that uses the installed headers and libraries:
// it writes a record of its own to a value stream and reads it back, then
// serves one procedure on a loopback socket and calls it over TCP. Prints
// "consumer: ok" and exits 0 when everything matched, else prints what went
// wrong and exits 1.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"
#include "codec/codec.h"
#include "net/net.h"
#include "rpc/rpc_client.h"
#include "rpc/rpc_server.h"

struct Greeting {
  std::string Name;
  int32_t Times = 0;
  std::vector<std::string> Tags;
  bool operator==(const Greeting&) const = default;
};
CODEC_RECORD(Greeting, Name, Times, Tags);

namespace {

// The peer gives up after this long without a caller or without bytes, so a
// broken client cannot hang the check.
constexpr int kWaitMs = 10'000;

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

// Serves the calls of one connection on listenFd until the caller hangs up.
base::Status ServeOneConnection(int listenFd, const rpc::Methods& methods) {
  pollfd waitCaller{listenFd, POLLIN, 0};
  if (::poll(&waitCaller, 1, kWaitMs) != 1) {
    return base::Status::Error("no caller came");
  }
  base::UniqueFd conn(::accept(listenFd, nullptr, nullptr));
  if (!conn.valid()) return base::Status::Error(net::ErrnoText(errno));
  rpc::ServerSession session(methods, /*connection=*/1);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd waitBytes{conn.get(), POLLIN, 0};
    if (::poll(&waitBytes, 1, kWaitMs) != 1) {
      return base::Status::Error("the caller stalled");
    }
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status::Error(net::ErrnoText(errno));
    }
    session.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    base::Result<int> served = session.ServeCalls(/*maxCalls=*/16);
    if (!served.ok()) return served.status();
    session.TakeOutput(&out);
    std::size_t written = 0;
    if (base::Status s = net::WriteAll(conn.get(), out, &written); !s.ok()) {
      return s;
    }
  }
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
  base::Result<base::UniqueFd> listener = net::Listen("127.0.0.1", 0);
  if (!listener.ok()) return listener.status();
  const std::string address = net::LocalAddress(listener->get());

  base::Status served;
  std::thread peer(
      [&] { served = ServeOneConnection(listener->get(), methods); });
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
  peer.join();
  if (!called.ok()) return called.Prefixed("calling: ");
  return served.Prefixed("serving: ");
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
