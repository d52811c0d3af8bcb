#pragma once
// CallSession: the serving side of one connection, without a transport. Feed
// it the bytes that arrive (Feed), let it serve the calls that are complete
// (ServeCalls), and send the bytes it has gathered (TakeOutput); whatever
// carries the bytes (rpc::Server over TCP, a test, a fuzzer) stays outside.
// Each call on the stream is a Request header and one argument value; each
// reply is a Response header with the same ServiceMethod and Seq and one
// value. Replies leave in the order of the calls. The session owns the
// connection's ValueEncoder and ValueDecoder for its whole life, so type
// descriptions go once per stream each way. It looks up each call in a
// Methods table (rpc/methods.h), which it does not own.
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

#include "base/flat_table.h"
#include "base/status.h"
#include "codec/codec.h"
#include "rpc/methods.h"
#include "rpc/records.h"

namespace chatrpc::rpc {

using base::Result;
using base::Status;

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

struct SessionLimits {
  // Largest message (frame body) read, in bytes; a larger announced count
  // ends the connection before anything is allocated for it.
  uint64_t maxFrame = 256 * 1024;
  // Largest call (header, argument and any type descriptions ahead of them)
  // held while its bytes arrive; more ends the connection.
  std::size_t maxCall = 512 * 1024;
  // Type descriptions a peer may send over the connection's life, in bytes,
  // counted as each arrives. Each is kept until the connection ends, so this
  // bounds what one peer can make the server hold. A peer that only describes
  // what it uses sends a few hundred bytes.
  std::size_t maxDescriptionBytes = 64 * 1024;
};

class CallSession {
 public:
  // methods must outlive the session. connection is handed to each handler in
  // CallInfo so a service can tie state to the connection.
  CallSession(const Methods& methods, uint64_t connection,
              SessionLimits limits = {});
  ~CallSession();
  CallSession(const CallSession&) = delete;
  CallSession& operator=(const CallSession&) = delete;

  // Takes bytes that arrived; nothing is decoded yet.
  void Feed(std::string_view bytes);

  // Serves up to maxCalls complete calls, appending their replies to the
  // output, and none once the output holds maxOutput bytes or more: each
  // reply counts against it before the next call is served, so what waits
  // for the peer exceeds maxOutput by one reply at most. Returns how many it
  // served; a failure means the connection must be
  // dropped (kBadFrame, kBadHeader, kCallTooLarge, kTooManyDescriptions,
  // kWritingReply, each with its cause; after kBadFrame also
  // kDescribesPredefined, kDescribedTwice, kUndescribedValue or a
  // description's decoding failure).
  Result<int> ServeCalls(int maxCalls, std::size_t maxOutput = SIZE_MAX);

  // True when a whole call waits to be served (ServeCalls stopped at
  // maxCalls or maxOutput). Framing failures are left for ServeCalls to report.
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
  // The ids the peer has described on this stream, as Screen saw them
  // (all from 64 up, so 0 marks an empty slot).
  struct Ids {
    using Key = codec::TypeId;
    static Key KeyOf(Key id) { return id; }
    static bool IsEmpty(Key id) { return id == 0; }
    static std::size_t Hash(Key id) { return static_cast<uint32_t>(id); }
  };
  base::FlatTable<codec::TypeId, Ids> described_;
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
