#pragma once
// Server: a Methods table served over TCP. One event loop on one thread
// accepts connections and gives each its own CallSession; it reads what
// arrives, serves the complete calls, writes the replies back in call order,
// and ends connections that break the stream or the limits. A service adds
// its procedures to a Methods table, builds a Server over it, listens, and
// runs the loop (on the calling thread, or on a thread the Server owns). This
// header brings the table (rpc/methods.h) and Procedure with it, so a service
// includes this one:
//
//   // Pair: a record of two int64_t, A and B (CHATRPC_RECORD in codec.h);
//   // kAdd is shared with the callers.
//   inline constexpr rpc::Procedure<Pair, int64_t> kAdd{"Arith.Add"};
//
//   rpc::Methods methods;
//   methods.Add(kAdd, [](const rpc::CallInfo&, const Pair& p, int64_t& sum) {
//     sum = p.A + p.B;
//     return base::Status();
//   });
//   rpc::ServerOptions options;
//   options.listen = "127.0.0.1:7000";
//   rpc::Server server(methods, options);
//   if (Status s = server.Listen(); !s.ok()) return s;
//   server.StopOnSignals({SIGINT, SIGTERM});
//   server.Run();  // until a signal, or Stop from another thread
//
// Ownership: the Methods table and every function handed to the Server must
// outlive it. The Server owns the listener, every connection with its
// session, the loop and (after Start) the loop's thread. The event library
// stays inside rpc/server.cc: users of this header need only the C++ library.
//
// Threads: handlers, hooks and functions given to Post run on the loop's
// thread, one at a time, so a service's state needs no lock if it is touched
// only there. Functions marked "loop thread" may be called only from there;
// Post, Stop, StopNow, PostComplete and the destructor from any thread.
//
// Why one loop thread: a call is typically microseconds of bookkeeping, so a
// second thread would mostly wait for the service's lock. Fairness between
// connections comes from serving at most a few calls of one connection per
// turn; a peer that does not read its replies stops being read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/call_session.h"
#include "rpc/methods.h"
#include "rpc/tls.h"

namespace chatrpc::rpc {

// The reason given to OnClosed for each connection closed by Stop; such
// closes are not logged.
inline constexpr std::string_view kServerStopping = "server stopping";
// ReloadTls on a server that does not speak TLS.
inline constexpr std::string_view kNotServingTls = "tls: not serving TLS";

struct ServerOptions {
  // host:port, [v6]:port, or :port for every IPv4 address; port 0 picks one.
  std::string listen = "127.0.0.1:0";
  SessionLimits session;
  // Connections beyond this are closed as soon as they are accepted.
  std::size_t maxConnections = 4096;
  // The same for the connections from one address; 0: no limit of its own.
  std::size_t maxConnectionsPerAddress = 0;
  // Replies waiting for a slow reader, in bytes; once they reach this the
  // connection is not read (nor its calls served) until the peer catches
  // up. Each reply counts as soon as it is made, so a connection holds at
  // most this and one reply.
  std::size_t maxPendingOutput = 256 * 1024;
  // A connection that completes no call for this long is closed; zero:
  // never. It also ends a peer that stalls in the middle of a call or stops
  // reading its replies.
  std::chrono::seconds idleTimeout{60};
  // With a certificate and key the listener speaks TLS only (rpc/tls.h);
  // every limit above counts the decrypted bytes. A connection is the
  // service's (OnOpened, the idle limit) once its handshake has finished.
  TlsServerOptions tls;
  // How long Stop waits, in all, for the replies that are on their way;
  // zero: it closes at once, as StopNow.
  std::chrono::milliseconds stopGrace{2000};
};

class Server {
 public:
  // methods must outlive the Server and not change once it runs.
  Server(const Methods& methods, ServerOptions options);
  // Stops, joins the thread Start made, and closes everything; hooks do not
  // run during destruction unless that thread still serves. Any thread but
  // the loop's. REQUIRES: a Run on a caller's thread has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Hooks, set before Listen; each is optional and runs on the loop thread.
  //
  // Receives the transport's log lines, one event each, without time stamp
  // or line feed:
  //   "connection N from <peer>"          (once its first byte arrives)
  //   "connection N closed by peer"
  //   "connection from <peer> closed without sending anything[ (and K more
  //     since the last such line)]; such connections are logged once a
  //     minute"                            (instead of both lines above)
  //   "connection N closed: <system's reason>"
  //   "connection N closed: no call completed in S s"
  //   "connection N dropped: <ServeCalls' failure text>"
  //   "connection from <peer> refused: too many connections (M)"
  //   "connection from <peer> refused: too many connections from its
  //     address (M)" (at most one per address per minute)
  //   "TLS handshake from <peer> failed: <OpenSSL's reason>"
  //   "TLS handshake from <peer> not finished in T ms"
  //     (at most one of these two per address per minute)
  //   "accept failed: <system's reason>"
  void OnLog(std::function<void(std::string_view line)>);
  // A connection was accepted; peer is its address.
  void OnOpened(
      std::function<void(uint64_t connection, std::string_view peer)>);
  // A connection was closed, after its log line; why is the text that
  // followed "connection N " there ("closed by peer", "dropped: ...") or
  // kServerStopping. Its id is never used again.
  void OnClosed(std::function<void(uint64_t connection, std::string_view why)>);
  // An error reply was written (an unknown procedure, a bad argument, a
  // handler's failure).
  void OnErrorReply(
      std::function<void(const CallInfo& call, std::string_view error)>);
  // A turn of a connection's calls has been served, at least one, before
  // their replies are written.
  void OnServed(std::function<void(uint64_t connection)>);
  // Asked before a connection's gathered replies are written: returning
  // true holds them (and every later reply of that connection) until
  // ReleaseReplies. For a service that must make what a call did durable
  // before answering it. The connection's later calls wait with them (other
  // connections are served meanwhile), so that a peer that keeps
  // pipelining is answered in step with what the replies wait for.
  void HoldRepliesIf(std::function<bool(uint64_t connection)>);
  // Stop has closed every connection (OnClosed has run for each); the loop
  // still runs what was posted before Run returns. It runs once, after the
  // grace, whichever way the server stops.
  void OnStop(std::function<void()>);

  // Resolves options.listen and listens; with options.tls, loads the
  // certificate and key first. Fails with "listen tcp <listen>: " and the
  // reason ("want host:port, [ipv6]:port or :port", the resolver's or the
  // system's words), or with "tls certificate <path>: <reason>", "tls key
  // <path>: <reason>" (a key that is not the certificate's: "key values
  // mismatch (x509 certificate routines)").
  Status Listen();
  // Loads options.tls's files again for connections accepted from now on;
  // those already open go on with what they began with. A failure (the
  // texts of Listen, or kNotServingTls) keeps the pair in use. Loop thread,
  // or before Run.
  Status ReloadTls();
  // Runs ReloadTls on the loop thread each time signal arrives, then after
  // with its result. Call before Run or Start.
  void ReloadTlsOnSignal(int signal,
                         std::function<void(const Status& result)> after);
  // The bound address, "127.0.0.1:41234" or "[::1]:41234"; empty before
  // Listen succeeded.
  std::string Address() const;
  // Stops (Stop, with its grace) on any of signals; before is called with
  // the signal on the loop thread first. Call before Run or Start. This is the
  // way to stop from a signal: Stop itself is not safe inside a signal handler.
  void StopOnSignals(std::vector<int> signals,
                     std::function<void(int signal)> before = {});

  // Serves on the calling thread until Stop, then runs what is left posted
  // and returns. REQUIRES: Listen succeeded; neither Run nor Start before.
  void Run();
  // Runs Run on a thread the Server owns; Wait or the destructor joins it.
  void Start();
  // Joins the thread of Start once Run has returned there. Not from the loop
  // thread.
  void Wait();

  // Stops in two steps, so that no caller loses an answer that was on its
  // way. First the listener closes and no connection is read or served any
  // more; what was served still goes out: replies being written, replies
  // HoldRepliesIf holds (the service goes on releasing them, as it does
  // while serving), and the answer of a call that waits (Complete). Once
  // every connection has sent what it owed, or closed, or
  // options.stopGrace has passed, every connection closes (OnClosed with
  // kServerStopping, what is still unsent is dropped), then OnStop; Run then
  // returns. Calls that arrived but were not served get no reply. On the
  // loop thread the first step happens at once, elsewhere it is posted. A
  // second Stop does nothing.
  void Stop();
  // Closes the listener and every connection at once, dropping what they
  // have not written (OnClosed with kServerStopping, then OnStop); during
  // Stop's grace, it ends the grace. For a service that must not answer
  // what is on its way (its store failed). Any thread, posted as Stop is.
  void StopNow();

  // Runs fn on the loop thread. Any thread. Posted after Run has returned,
  // fn never runs (it is destroyed with the Server).
  void Post(std::function<void()> fn);

  // Whether connection is open. Loop thread.
  bool IsOpen(uint64_t connection) const;
  // Answers the call of connection that waits (Methods::AddLater): reply on
  // success, else an error reply with result's text; then serves what is
  // behind it. A connection that has closed, or has no waiting call, is
  // skipped. Loop thread.
  void Complete(uint64_t connection, const Status& result,
                codec::ValueRef reply);
  // Complete from any thread: reply is moved to the loop thread with it.
  template <class Reply>
  void PostComplete(uint64_t connection, Status result, Reply reply) {
    Post([this, connection, result = std::move(result),
          reply = std::move(reply)] { Complete(connection, result, reply); });
  }
  // Closes connection as the transport closes one it ends itself: the log
  // line "connection N <why>", then OnClosed with why. A closed connection
  // is skipped. Loop thread.
  void Close(uint64_t connection, std::string_view why);
  // Gives a connection whose replies HoldRepliesIf held its turn again: it
  // serves what waits, and HoldRepliesIf is asked again before the write. A
  // closed connection is skipped. Loop thread.
  void ReleaseReplies(uint64_t connection);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace chatrpc::rpc
