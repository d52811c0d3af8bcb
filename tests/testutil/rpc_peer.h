#pragma once
// Test side of the call protocol: a loopback listener and dialer, one end of
// a connection driven by the test (a scripted service end, or a raw client
// end sending bytes no RpcClient would), encoded calls and replies to send
// whole or broken, and a call run on its own thread so that a call that
// never ends becomes a test failure. Every wait here is bounded.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "base/errno_text.h"
#include "base/status.h"
#include "base/unique_fd.h"
#include "codec/codec.h"
#include "net/net.h"
#include "rpc/records.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/bounded_call.h"

namespace chatrpc::testutil {

inline std::string Errno(std::string_view what) {
  return std::string(what) + ": " + base::ErrnoText(errno);
}

// Reads and writes time out after kWait, so a peer never waits forever.
inline void SetTimeouts(int fd) {
  timeval tv{};
  tv.tv_sec = kWait.count();
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TCP listener on the loopback address of family, on a port of the
// system's choosing.
class Listener {
 public:
  explicit Listener(int family = AF_INET) {
    base::Result<base::UniqueFd> fd =
        net::Listen(family == AF_INET6 ? "::1" : "127.0.0.1", 0);
    if (!fd.ok()) {
      std::fprintf(stderr, "listener: %s\n", fd.status().text().c_str());
      std::abort();
    }
    fd_ = std::move(fd.value());
    address_ = net::LocalAddress(fd_.get());
    port_ = static_cast<uint16_t>(
        std::stoi(address_.substr(address_.rfind(':') + 1)));
  }

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>" or "[::1]:<port>".
  const std::string& address() const { return address_; }

  // The next connection, or an invalid fd when none came within kWait.
  base::UniqueFd Accept() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kWait.count() * 1000)) != 1) return {};
    base::UniqueFd conn(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      SetTimeouts(conn.get());
      // A reply leaves as two sends (header, value): without this the
      // second waits for the client's delayed acknowledgement.
      const int on = 1;
      (void)setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return conn;
  }

 private:
  base::UniqueFd fd_;
  std::string address_;
  uint16_t port_ = 0;
};

// A connection to address ("host:port"), with reads and writes that time
// out after kWait; an invalid fd when it could not connect.
inline base::UniqueFd Dial(const std::string& address) {
  base::Result<base::UniqueFd> fd = net::Dial("tcp", address);
  if (!fd.ok()) return {};
  SetTimeouts(fd->get());
  return std::move(fd.value());
}

// Plain reads and writes on a test's socket.
class FdSource : public codec::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  base::Status Read(char* dst, std::size_t size, std::size_t* got) override {
    ssize_t n;
    do {
      n = recv(fd_, dst, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Status::Error(Errno("peer read"));
    *got = static_cast<std::size_t>(n);
    return {};
  }

 private:
  int fd_;
};

class FdSink : public codec::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Status Write(std::string_view bytes) override {
    std::size_t sent = 0;
    base::Status s = net::WriteAll(fd_, bytes, &sent);
    if (s.ok() && sent < bytes.size()) {
      s = base::Status::Error("nothing taken");
    }
    return s.Prefixed("peer write: ");
  }

 private:
  int fd_;
};

// Calls or replies encoded on one stream (each type described once, as a
// client or a service would), collected as bytes to send whole, cut or
// changed.
class StreamBytes {
 public:
  StreamBytes() : enc_(sink_) {}
  StreamBytes& Call(std::string_view method, uint64_t seq,
                    codec::ValueRef arg) {
    Check(enc_.WriteValue(rpc::Request{std::string(method), seq}));
    Check(enc_.WriteValue(arg));
    return *this;
  }
  StreamBytes& Reply(uint64_t seq, std::string error, codec::ValueRef value,
                     std::string method = "ChatServer.Test") {
    rpc::Response header{std::move(method), seq, std::move(error)};
    Check(enc_.WriteValue(header));
    Check(enc_.WriteValue(value));
    return *this;
  }
  // A value on its own (no header), for a reply's body written separately.
  StreamBytes& Value(codec::ValueRef value) {
    Check(enc_.WriteValue(value));
    return *this;
  }
  // The bytes collected since the last Take.
  std::string Take() { return std::exchange(sink_.data, {}); }

 private:
  static void Check(const base::Status& s) {
    if (!s.ok()) {
      std::fprintf(stderr, "encoding: %s\n", s.text().c_str());
      std::abort();
    }
  }
  codec::StringSink sink_;
  codec::ValueEncoder enc_;
};

// One end of a connection, driven by the test: the service's end (ReadCall,
// Reply) or a client's (CallBytes, ReadReply). Reads time out after kWait.
// Use either the raw reads or the decoding ones on one connection: the
// decoder keeps a read buffer of its own. Use either Reply or CallBytes on
// one connection: each keeps its own record of the types described.
class Peer {
 public:
  explicit Peer(base::UniqueFd fd)
      : fd_(std::move(fd)),
        source_(fd_.get()),
        sink_(fd_.get()),
        dec_(source_),
        enc_(sink_) {}

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // One call: its header, and its argument decoded into arg.
  base::Status ReadCall(rpc::Request& header, const codec::HolderRef& arg) {
    header = {};
    if (base::Status s = dec_.ReadValue(header); !s.ok()) return s;
    return dec_.ReadValue(arg);
  }
  // One call with its argument dropped; its header.
  rpc::Request ReadCallHeader() {
    rpc::Request header;
    if (base::Status s = dec_.ReadValue(header); !s.ok()) {
      header.ServiceMethod = "peer: " + s.text();
    } else if (s = dec_.SkipValue(); !s.ok()) {
      header.ServiceMethod = "peer: " + s.text();
    }
    return header;
  }
  // One reply: its header, with its value dropped.
  base::Result<rpc::Response> ReadReply() {
    rpc::Response header;
    if (base::Status s = dec_.ReadValue(header); !s.ok()) return s;
    if (base::Status s = dec_.SkipValue(); !s.ok()) return s;
    return header;
  }
  // A call encoded as the next on this connection's stream, to Send whole
  // or broken.
  std::string CallBytes(std::string_view method, uint64_t seq,
                        codec::ValueRef arg) {
    return calls_.Call(method, seq, arg).Take();
  }
  // A reply through this connection's own encoder.
  base::Status Reply(uint64_t seq, std::string error, codec::ValueRef value) {
    rpc::Response header{"ChatServer.Test", seq, std::move(error)};
    if (base::Status s = enc_.WriteValue(header); !s.ok()) return s;
    return enc_.WriteValue(value);
  }
  base::Status Send(std::string_view bytes) { return sink_.Write(bytes); }

  // Exactly n bytes, or fewer if the stream ended or kWait passed.
  std::string ReadExactly(std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      const ssize_t got = recv(fd_.get(), out.data() + have, n - have, 0);
      if (got <= 0) break;
      have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
  }
  // Whatever arrives within wait, without waiting for more.
  std::string ReadAvailable(std::chrono::milliseconds wait) {
    std::string out;
    pollfd p{fd_.get(), POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      const ssize_t got = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // True when the other end has closed (a read sees the end of the stream)
  // within kWait.
  bool SeesEnd() { return WaitForEnd(false); }
  // The same, counting a reset as an end too: replies still in flight when
  // the other end gives up are read past.
  bool SeesEndOrReset() { return WaitForEnd(true); }

  // Ends the connection with a FIN.
  void Close() { fd_.Reset(); }
  // Ends the connection with a reset.
  void Reset() {
    linger l{1, 0};
    (void)setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.Reset();
  }

 private:
  bool WaitForEnd(bool resetIsEnd) {
    char buf[4096];
    for (;;) {
      const ssize_t got = recv(fd_.get(), buf, sizeof buf, 0);
      if (got == 0 || (got < 0 && resetIsEnd && errno == ECONNRESET)) {
        return true;
      }
      if (got < 0) return false;
    }
  }

  base::UniqueFd fd_;
  FdSource source_;
  FdSink sink_;
  codec::ValueDecoder dec_;
  codec::ValueEncoder enc_;
  StreamBytes calls_;
};

// One Call on a thread of its own, with its argument and reply kept here.
// Result() waits at most kWait; a call still running then is failed by
// closing the client, and if even that does not end it the run aborts: a
// hang is reported, never waited out.
template <class Arg, class Reply>
class AsyncCall {
 public:
  AsyncCall(rpc::RpcClient& client, std::string method, Arg arg)
      : client_(client), method_(std::move(method)), arg_(std::move(arg)) {
    std::promise<base::Status> done;
    result_ = done.get_future();
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      done.set_value(client_.Call(method_, arg_, reply_));
    });
  }
  AsyncCall(const AsyncCall&) = delete;
  AsyncCall& operator=(const AsyncCall&) = delete;
  ~AsyncCall() {
    (void)Result();  // joins
  }

  // The call's status; kCallHung when it hung.
  base::Status Result() {
    if (thread_.joinable())
      status_ = FinishCall(client_, method_, result_, thread_);
    return status_;
  }
  // True once the call has returned (without waiting).
  bool Done() const {
    return !thread_.joinable() || result_.wait_for(std::chrono::seconds(0)) ==
                                      std::future_status::ready;
  }
  // REQUIRES: Result() was called.
  const Reply& reply() const { return reply_; }

 private:
  rpc::RpcClient& client_;
  const std::string method_;
  const Arg arg_;
  Reply reply_{};
  std::future<base::Status> result_;
  base::Status status_;
  std::thread thread_;
};

}  // namespace chatrpc::testutil
