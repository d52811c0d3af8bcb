#pragma once
// The serving side of the call protocol, without a transport.
//
// A ServerSession is one connection as the server sees it: feed it the bytes
// that arrive (Feed), let it serve the calls that are complete (ServeCalls),
// and send the bytes it has gathered (TakeOutput). Each call on the stream is a
// Request header and one argument value; each reply is a
// Response header with the same ServiceMethod and Seq and one value.
// Replies leave in the order of the calls. The session owns the connection's
// ValueEncoder and ValueDecoder for its whole life, so type descriptions go
// once per stream each way.
//
// Methods is the dispatch table: a procedure name, the argument and reply
// types, and a handler. One table may serve any number of sessions; it must
// outlive them and must not change once they run.
//
// Failures of a single call (unknown procedure, an argument that does not
// decode into the procedure's type, the handler's own error) become an error
// reply and the session goes on. Failures that leave the stream untrustworthy
// (a malformed or oversized frame, a header that does not decode, a call that
// outgrows its limit) come back from ServeCalls; the caller then drops the
// connection and never feeds that session again. Bytes that no conforming
// client sends end it as soon as they are in, without waiting for the rest
// of their call: a description of a predefined id or of an id already
// described, a description that does not decode, a message of a TypeId never
// described (which also refuses most bytes of other protocols).
//
// Threads: a session belongs to one thread at a time; it has no lock. The
// handlers run on the thread that calls ServeCalls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/records.h"

namespace chatrpc::rpc {

using base::Result;
using base::Status;

// Error reply for a ServiceMethod that the table does not hold; the name
// follows in double quotes.
inline constexpr std::string_view kUnknownMethod = "unknown procedure ";
// Error reply for an argument that does not decode into the procedure's
// argument type; the decoder's text follows.
inline constexpr std::string_view kBadArgument = "bad argument: ";
// Connection-ending failures returned by ServeCalls. Each is followed by the
// cause: the codec's text, or the limit in bytes.
inline constexpr std::string_view kBadFrame = "malformed frame: ";
inline constexpr std::string_view kBadHeader = "reading call header: ";
inline constexpr std::string_view kCallTooLarge = "call larger than ";
inline constexpr std::string_view kTooManyDescriptions =
    "type descriptions larger than ";
inline constexpr std::string_view kWritingReply = "writing reply: ";
// Causes after kBadFrame for bytes that no conforming client sends, found as
// soon as they arrive (before the rest of their call): the TypeId follows.
inline std::string kDescribesPredefined(codec::TypeId id) {
  return "description of predefined type id " + std::to_string(id);
}
inline std::string kDescribedTwice(codec::TypeId id) {
  return "second description of type id " + std::to_string(id);
}
inline std::string kUndescribedValue(codec::TypeId id) {
  return "value of undescribed type id " + std::to_string(id);
}

// Who is calling; handed to each handler.
struct CallInfo {
  uint64_t connection = 0;  // the id given to the session
  std::string_view method;  // valid during the handler only
  uint64_t seq = 0;
  // When the whole call had arrived and its serving began.
  std::chrono::steady_clock::time_point received{};
};

namespace internal {
// Writes the reply of one call; implemented by the session.
class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual Status Ok(codec::ValueRef reply) = 0;
  virtual Status Fail(std::string text) = 0;
  // The reply comes later, through ServerSession::Complete.
  virtual void Defer() = 0;
};
// Lets the dispatch table be searched by a string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};
}  // namespace internal

class Methods {
 public:
  // A handler fills reply (default-constructed) and returns success, or
  // returns a failure whose text becomes the call's error reply.
  template <class Arg, class Reply>
  using Handler = std::function<Status(const CallInfo&, const Arg&, Reply&)>;

  // Registers name, replacing an earlier entry of the same name. Arg and Reply
  // must be types the codec knows (codec::TypeOf<T>).
  template <class Arg, class Reply>
  void Add(std::string_view name, Handler<Arg, Reply> handler) {
    AddLater<Arg, Reply>(
        name,
        [h = std::move(handler)](const CallInfo& info, const Arg& arg,
                                 Reply& reply) -> std::optional<Status> {
          return h(info, arg, reply);
        });
  }

  // A handler that may have to wait for another system before it can
  // answer: it returns a Status to answer now, as a Handler does, or none to
  // answer later through ServerSession::Complete. Until then the session
  // serves no further call of its connection, so replies keep their order.
  template <class Arg, class Reply>
  using LaterHandler =
      std::function<std::optional<Status>(const CallInfo&, const Arg&, Reply&)>;
  template <class Arg, class Reply>
  void AddLater(std::string_view name, LaterHandler<Arg, Reply> handler) {
    entries_[std::string(name)] = [h = std::move(handler)](
                                      const CallInfo& info,
                                      codec::ValueDecoder& decoder,
                                      internal::ReplyWriter& out) -> Status {
      Arg arg{};
      if (Status s = decoder.ReadValue(arg); !s.ok()) {
        return out.Fail(std::string(kBadArgument) + s.text());
      }
      Reply reply{};
      std::optional<Status> now = h(info, arg, reply);
      if (!now) {
        out.Defer();
        return {};
      }
      if (!now->ok()) return out.Fail(now->text());
      return out.Ok(reply);
    };
  }

  // Reads the argument from decoder, runs the handler and writes the reply
  // through out. A failure means the reply could not be written. Internal to
  // the session.
  using Entry = std::function<Status(const CallInfo&, codec::ValueDecoder&,
                                     internal::ReplyWriter&)>;
  const Entry* Find(std::string_view name) const;

  // Told of every reply written by a session over this table, on the
  // serving thread: the call, and the error text (empty on success). For
  // counting; it must not call back into the session.
  using ReplyObserver =
      std::function<void(const CallInfo&, std::string_view error)>;
  void OnReply(ReplyObserver fn) { onReply_ = std::move(fn); }
  const ReplyObserver& onReply() const { return onReply_; }

 private:
  ReplyObserver onReply_;
  std::unordered_map<std::string, Entry, internal::NameHash, std::equal_to<>>
      entries_;
};

struct SessionLimits {
  // Largest message (frame body) read, in bytes; a larger announced count
  // ends the connection before anything is allocated for it.
  uint64_t maxFrame = 256 * 1024;
  // Largest call (header, argument and any type descriptions ahead of them)
  // held while its bytes arrive; more ends the connection.
  std::size_t maxCall = 512 * 1024;
  // Type descriptions a peer may send over the connection's life, in bytes.
  // Each is kept until the connection ends, so this bounds what one peer can
  // make the server hold. A peer that only describes what it uses sends a few
  // hundred bytes.
  std::size_t maxDescriptionBytes = 64 * 1024;
};

class ServerSession {
 public:
  // methods must outlive the session. connection is handed to each handler in
  // CallInfo so a service can tie state to the connection.
  ServerSession(const Methods& methods, uint64_t connection,
                SessionLimits limits = {});
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  // Takes bytes that arrived; nothing is decoded yet.
  void Feed(std::string_view bytes);

  // Serves up to maxCalls complete calls, appending their replies to the
  // output. Returns how many it served; a failure means the connection must be
  // dropped (kBadFrame, kBadHeader, kCallTooLarge, kTooManyDescriptions,
  // kWritingReply, each with its cause; after kBadFrame also
  // kDescribesPredefined, kDescribedTwice, kUndescribedValue or a
  // description's decoding failure).
  Result<int> ServeCalls(int maxCalls);

  // True when a whole call waits to be served (ServeCalls stopped at
  // maxCalls). Framing failures are left for ServeCalls to report.
  bool HasCompleteCall() const;

  // True while a call answered later (Methods::AddLater) has no reply yet;
  // ServeCalls then serves nothing.
  bool Waiting() const { return waiting_.has_value(); }
  // Writes the reply of the waiting call: reply on success, else an error
  // reply with result's text. Its failure (kWritingReply) means the
  // connection must be dropped. REQUIRES: Waiting().
  Status Complete(const Status& result, codec::ValueRef reply);

  // Bytes gathered for the peer and not yet taken.
  std::size_t OutputSize() const { return output_.data.size(); }
  // Moves the gathered bytes into *out (its old contents are dropped).
  void TakeOutput(std::string* out);

  // Bytes received and not yet served.
  std::size_t InputSize() const { return input_.remaining(); }

  // Called for each error reply, after it is written (for logging).
  void OnErrorReply(
      std::function<void(const CallInfo&, std::string_view error)> fn) {
    onError_ = std::move(fn);
  }

 private:
  class Writer;
  // The framing of the next call, walked once and kept until it is served
  // or, while incomplete, until more bytes arrive.
  const Result<codec::ValuesFrame>& NextCall() const;
  Status ServeOne(std::size_t callSize);
  // Checks the messages that arrived since the last check, each as soon as
  // its TypeId (and, for a description, its whole body) is in.
  Status Screen();

  const Methods& methods_;
  const uint64_t connection_;
  const SessionLimits limits_;
  codec::StringSource input_;
  codec::StringSink output_;
  codec::ValueDecoder decoder_;
  codec::ValueEncoder encoder_;
  std::size_t descriptionBytes_ = 0;
  mutable std::optional<Result<codec::ValuesFrame>> frame_;
  // Unread input bytes already checked by Screen: whole messages only.
  std::size_t screened_ = 0;
  // The ids the peer has described on this stream, as Screen saw them.
  std::unordered_set<codec::TypeId> described_;
  // The call whose reply comes later: its procedure name, Seq and arrival.
  struct Later {
    std::string method;
    uint64_t seq = 0;
    std::chrono::steady_clock::time_point received;
  };
  std::optional<Later> waiting_;
  std::function<void(const CallInfo&, std::string_view)> onError_;
};

}  // namespace chatrpc::rpc
