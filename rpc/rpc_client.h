#pragma once
// RpcClient: remote procedure calls over one TCP connection, shared by any
// number of threads. Each call is a Request header and one argument value;
// each reply a Response header and one value, matched to its call by Seq in
// whatever order replies arrive. A call names its procedure by its text, or
// by a Procedure (rpc/procedure.h) whose argument and reply types the call
// must then use. Owns the socket, its 4096-byte write and read buffers, one
// codec::ValueEncoder and one codec::ValueDecoder, the one reading thread,
// and, from the first CallAsync given a timeout, the deadline thread, which
// fails the calls whose deadlines pass. A call either blocks its thread
// (Call) or completes through a callback (CallAsync), so one thread can keep
// many calls in flight. Failures come back as Status texts: the service's
// own error text unchanged, the fixed texts below, the value stream's texts,
// and network failures in the platform's words ("dial tcp 127.0.0.1:1:
// ...", "read tcp L->R: ...", "write tcp L->R: ..."); ConnectionEnded tells
// those that end the connection from the answer to one call.
//
// Over TLS (the Connect that takes TlsClientOptions) the client also owns
// OpenSSL's connection object, which the reading thread and every writer
// share under one rule: each call on it is made holding one mutex, and no
// thread waits while holding it. The socket is then non-blocking; a read or
// write that cannot go on lets go of the mutex and waits in poll() for the
// socket before it tries again (rpc/internal/tls_stream.h says why a waiting
// reader never misses its bytes).

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/procedure.h"
#include "rpc/tls.h"

namespace chatrpc::rpc {

using base::Result;
using base::Status;

// Every call after Close, or after the reading thread ended; a second Close.
inline constexpr std::string_view kShutDown = "connection is shut down";
// The peer closed between two messages while calls were outstanding.
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
// Before a failure to decode a reply value into the caller's holder.
inline constexpr std::string_view kReadingBody = "reading body ";
// Before a failure to read a value that was to be discarded.
inline constexpr std::string_view kReadingErrorBody = "reading error body: ";
// The connection took fewer bytes than offered without an error.
inline constexpr std::string_view kShortWrite = "short write";
// Before a failed read or write on the socket: the connection ("L->R"), ": "
// and the system's reason follow.
inline constexpr std::string_view kReadFailed = "read tcp ";
inline constexpr std::string_view kWriteFailed = "write tcp ";
// Before the limit, in bytes, that a message from the peer reached:
// "reply too large: the limit is 16777216 bytes".
inline constexpr std::string_view kReplyTooLarge =
    "reply too large: the limit is ";

// A call whose reply did not come within its CallOptions::timeout. The
// connection goes on; the late reply is read and dropped.
inline constexpr std::string_view kCallTimedOut = "call timed out";

// Choices for one call, blocking or asynchronous.
struct CallOptions {
  // How long the call waits for its reply once its bytes are out; zero: no
  // limit. The time spent writing the call is not bounded by it.
  std::chrono::milliseconds timeout{0};
};

// What a client takes from its peer, and how long it waits for it.
struct ClientOptions {
  // How long Connect may take to make the TCP connection, counted from the
  // call (name resolution uses it up but is not cut short); zero, the
  // default: no limit beyond the system's own (about two minutes on Linux).
  // When it passes, Connect fails with "dial tcp <addr>: i/o timeout"
  // (net::kDialTimedOut). A TLS handshake that follows has its own limit,
  // TlsClientOptions::handshakeTimeout.
  std::chrono::milliseconds connectTimeout{0};
  // A message from the peer announcing this many bytes or more is refused
  // by its length, before any of its bytes are read: every outstanding call
  // fails with kReplyTooLarge and the limit, and the connection is closed.
  uint64_t maxMessage = uint64_t{16} << 20;
};

// Whether a call's failure means the connection has ended (kShutDown,
// kUnexpectedEOF, kShortWrite, kReadFailed..., kWriteFailed...,
// kReplyTooLarge..., kReadingErrorBody...), so that no
// later call on this client can succeed. Any other failure is the answer to
// that one call (the service's text, a reply that did not fit its holder), and
// success is false.
bool ConnectionEnded(const Status& status);

namespace internal {
class ClientAccess;  // rpc/internal/client_access.h: for tests
}  // namespace internal

class RpcClient {
 public:
  // Opens a connection to address ("host:port"; "[v6]:port"; an empty host is
  // this machine; the port may be a service name) over network "tcp", and
  // starts the reading thread. When the host has addresses of both families,
  // the other family is tried 300 ms after the first began, or at once when
  // the first has failed. No-delay and keep-alive (15 s, 15 s, 9 probes) are
  // set. Nothing is written or read while connecting; options.connectTimeout
  // bounds the connecting. Any thread.
  // Fails with "dial tcp <addr>: <reason>" for a failed attempt (the first
  // family's first failure when all fail; "i/o timeout" when the connect
  // timeout passed first), or "dial tcp: <reason>" for an
  // address that cannot be split ("address <a>: missing port in address",
  // "... too many colons in address", ...) or resolved ("lookup <host>: no
  // such host", "address <a>: invalid port", "address <a>: unknown port").
  static Result<std::unique_ptr<RpcClient>> Connect(
      std::string_view network, std::string_view address,
      const ClientOptions& options = {});
  // The same, then a TLS handshake over the connection, checked as tls says
  // (rpc/tls.h): by default the system's CA store, the certificate's name
  // against the address's host, TLS 1.2 or later. Fails as above, or with
  // kTlsHandshake, the address and OpenSSL's reason ("tls handshake
  // localhost:8443: certificate verify failed: certificate has expired").
  static Result<std::unique_ptr<RpcClient>> Connect(
      std::string_view network, std::string_view address,
      const TlsClientOptions& tls, const ClientOptions& options = {});

  // Closes the connection if Close has not, and joins the reading thread and
  // the deadline thread; asynchronous calls still outstanding complete on
  // the way, as after Close, and none of them times out from then on.
  // A CallAsync callback may destroy the client (drop its last owner): the
  // other outstanding calls then complete before the destructor returns, and
  // the thread that runs the callback, which cannot join itself, ends on its
  // own once the callback has returned.
  // REQUIRES: no Call is running, and no CallAsync callback uses the client
  // once its destruction has begun.
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Calls serviceMethod with argument and waits for the reply, which is
  // decoded into reply. Any thread; calls from several threads are pipelined.
  // argument and reply must stay alive until Call returns; reply is written
  // only by the reading thread and only before Call returns. Waits for the
  // reply no longer than options.timeout, when set: then fails with
  // kCallTimedOut, reply untouched.
  // Fails with: the service's error text exactly; kReadingBody and the
  // decoder's text when the reply does not fit reply (every other call then
  // gets the bare text); a read failure ("read tcp ...", the decoder's text,
  // kUnexpectedEOF, kReadingErrorBody and a text); a write failure ("write tcp
  // ...", kShortWrite), which every later call repeats until the reading
  // thread has ended; kShutDown after Close or once the reading thread ended.
  // An argument the encoder refuses fails with the encoder's text, and since
  // its header may already be out, later calls fail with the same text.
  Status Call(std::string_view serviceMethod, codec::ValueRef argument,
              codec::HolderRef reply, CallOptions options = {});
  // Calls procedure with its own argument and reply types (rpc/procedure.h);
  // an argument of another type is converted to Arg first, as a function
  // call would. The same as Call by name otherwise.
  template <class Arg, class Reply>
  Status Call(const Procedure<Arg, Reply>& procedure,
              const std::type_identity_t<Arg>& argument, Reply& reply,
              CallOptions options = {}) {
    return Call(procedure.name, argument, reply, options);
  }

  // Receives an asynchronous call's result: success, or the same texts as
  // Call's for the same events.
  using Done = std::function<void(Status)>;

  // Calls serviceMethod with argument without waiting for the reply: the
  // call is written (and flushed) before this returns, and done runs once,
  // when the call has finished, with what Call would have returned. One
  // thread may keep any number of calls outstanding this way, mixed with
  // blocking Calls on other threads. argument need only live until this
  // returns; reply must stay alive, untouched, until done runs, and is
  // written only by the reading thread, only before done runs.
  // When options.timeout is set and the reply has not come that long after
  // the call's bytes left, done runs with kCallTimedOut, reply untouched;
  // the reply, if it comes later, is read and dropped, and the connection
  // goes on. A call that Close or the end of the connection fails first
  // fails with their text instead, once.
  // done runs with no lock of the client held: on the reading thread for a
  // reply or a failure of the connection (so it should be short, and must
  // not call Call, whose reply only that thread can read); on the client's
  // deadline thread for kCallTimedOut (short as well: the deadlines after it
  // wait until it returns); or on this thread before CallAsync returns when
  // the call is refused (kShutDown) or its write fails. done may call Close,
  // and CallAsync: that write then runs on the thread that runs done, and on
  // the reading thread no reply is read until it has left, so a call too
  // large for the socket's buffers can stall there against a peer that
  // waits for its replies to be read. Any thread.
  void CallAsync(std::string_view serviceMethod, codec::ValueRef argument,
                 codec::HolderRef reply, Done done, CallOptions options = {});
  // CallAsync of procedure with its own argument and reply types, as Call.
  template <class Arg, class Reply>
  void CallAsync(const Procedure<Arg, Reply>& procedure,
                 const std::type_identity_t<Arg>& argument, Reply& reply,
                 Done done, CallOptions options = {}) {
    CallAsync(procedure.name, argument, reply, std::move(done), options);
  }

  // Ends the connection in both directions without waiting: outstanding calls
  // fail (kShutDown, or the text of the read or write it broke off), later
  // ones fail at once with kShutDown. A second Close returns kShutDown. Any
  // thread. The descriptor itself is released by the destructor.
  Status Close();

 private:
  friend class internal::ClientAccess;
  struct Impl;
  explicit RpcClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace chatrpc::rpc
