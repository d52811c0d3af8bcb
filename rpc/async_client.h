#pragma once
// CallLoop and AsyncClient: many connections making calls from the threads
// the caller chooses, for programs that speak to a service over thousands of
// connections at once (a load generator, a gateway). A CallLoop is an event
// loop that owns no thread: whoever calls Run lends it one until Stop. An
// AsyncClient is one TCP connection on a loop: it owns the socket, its
// ValueEncoder and ValueDecoder and the table of outstanding calls, and no
// thread of its own, so a connection costs a few hundred bytes of memory at
// rest rather than a thread; its calls complete through callbacks on the
// loop's thread. The wire is the one RpcClient speaks (rpc/rpc_client.h), and
// the failure texts are RpcClient's: the service's own text unchanged,
// kShutDown, kUnexpectedEOF, kReadingBody, kReadingErrorBody, kCallTimedOut,
// and network failures in the platform's words ("read tcp L->R: ...",
// "write tcp L->R: ..."). Clear text only.
//
// Threads: Run, Stop and Post may be called from any thread. Everything else
// (At, AsyncClient's Connect, CallAsync and Close, and destroying an
// AsyncClient) runs on the thread that runs the loop, inside one of its
// callbacks, or while no thread runs the loop. The loop must outlive every
// AsyncClient made on it.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/status.h"
#include "base/version.h"
#include "codec/codec.h"
#include "rpc/procedure.h"
#include "rpc/rpc_client.h"

namespace chatrpc::rpc {

class CallLoop {
 public:
  CallLoop();
  // Callbacks that have not run by now are dropped without running.
  ~CallLoop();
  CallLoop(const CallLoop&) = delete;
  CallLoop& operator=(const CallLoop&) = delete;

  // Runs callbacks on this thread until Stop; returns at once when Stop came
  // first. One thread at a time.
  void Run();
  // Makes Run return once the callback it is running (if any) has returned.
  // Any thread.
  void Stop();
  // Runs fn on the loop's thread, in the order posted. Any thread.
  void Post(std::function<void()> fn);
  // Runs fn on the loop's thread once when has come (later when the loop is
  // busy).
  void At(std::chrono::steady_clock::time_point when, std::function<void()> fn);

 private:
  friend class AsyncClient;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class AsyncClient {
 public:
  // Dials address ("host:port", as RpcClient::Connect, with the same socket
  // options and failure texts) and blocks until the connection is made, then
  // waits for replies on loop. network must be "tcp". options hold as for
  // RpcClient: connectTimeout bounds the dial, and a message from the peer
  // announcing options.maxMessage bytes or more fails every outstanding call
  // with kReplyTooLarge and the limit, and ends the connection.
  static Result<std::unique_ptr<AsyncClient>> Connect(
      CallLoop& loop, std::string_view network, std::string_view address,
      const ClientOptions& options = {});
  // Closes the connection if Close has not; outstanding calls complete with
  // kShutDown on the way.
  ~AsyncClient();
  AsyncClient(const AsyncClient&) = delete;
  AsyncClient& operator=(const AsyncClient&) = delete;

  using Done = RpcClient::Done;

  // Calls serviceMethod with argument: its bytes are encoded at once (so
  // argument need only live until this returns) and written at once, or
  // with the next write when one is in flight. done runs once on the loop's
  // thread with what RpcClient::Call would have returned; before this
  // returns when the connection has already ended (kShutDown, or the text it
  // ended with) or the argument does not encode. reply must stay alive,
  // untouched, until done runs. done may make calls, and Close.
  // When options.timeout is set and the reply has not come that long after
  // this call (the time its bytes wait to be written counts too: a peer
  // that takes no bytes must not hold it), done runs with kCallTimedOut,
  // reply untouched; the reply, if it comes later, is read and dropped, and
  // the connection goes on.
  void CallAsync(std::string_view serviceMethod, codec::ValueRef argument,
                 codec::HolderRef reply, Done done, CallOptions options = {});
  template <class Arg, class Reply>
  void CallAsync(const Procedure<Arg, Reply>& procedure,
                 const std::type_identity_t<Arg>& argument, Reply& reply,
                 Done done, CallOptions options = {}) {
    CallAsync(procedure.name, argument, reply, std::move(done), options);
  }

  // Ends the connection: outstanding calls complete with kShutDown before
  // this returns, later ones fail at once with it. A second Close returns
  // kShutDown.
  Status Close();

 private:
  struct Impl;
  explicit AsyncClient(std::shared_ptr<Impl> impl);
  // Shared with the loop's pending waits, which may outlast the client.
  std::shared_ptr<Impl> impl_;
};

}  // namespace chatrpc::rpc
