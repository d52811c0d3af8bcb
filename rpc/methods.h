#pragma once
// Methods: the table of procedures a service serves. Each entry is a
// procedure name, its argument and reply types, and a handler; a session
// (rpc/call_session.h) looks up each call's ServiceMethod here, decodes the
// argument into the entry's type, runs the handler and writes its reply. One
// table may serve any number of sessions and Servers; it must outlive them and
// must not change once they run. Handlers run on the thread that serves the
// call (a Server's loop thread).
//
// A procedure is registered by name with its types spelled out, by name with
// the types read from the handler, or through a Procedure (rpc/procedure.h)
// that the callers share, so both ends agree on the types:
//
//   methods.Add<Pair, int64_t>("Arith.Add", handler);
//   methods.Add("Arith.Add", [](const rpc::CallInfo&, const Pair& p,
//                               int64_t& sum) { ...; return Status(); });
//   methods.Add(kAdd, handler);  // kAdd: rpc::Procedure<Pair, int64_t>
//
// Failures of one call (an unknown procedure, an argument that does not
// decode into the entry's type, the handler's own failure) become that call's
// error reply; the connection goes on.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/procedure.h"

namespace chatrpc::rpc {

using base::Result;
using base::Status;

// Error reply for a ServiceMethod that the table does not hold; the name
// follows in double quotes.
inline constexpr std::string_view kUnknownMethod = "unknown procedure ";
// Error reply for an argument that does not decode into the procedure's
// argument type; the decoder's text follows.
inline constexpr std::string_view kBadArgument = "bad argument: ";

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
  // The reply comes later, through CallSession::Complete.
  virtual void Defer() = 0;
};
// Lets the dispatch table be searched by a string_view without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>()(s);
  }
};

// The types of a handler with one non-template call operator (a lambda
// without auto parameters, a function pointer), read from its signature
// R(const CallInfo&, Arg, Reply&): Arg without const or reference.
template <class Function>
struct HandlerTypes {};
template <class R, class A, class Rep>
struct HandlerTypes<std::function<R(const CallInfo&, A, Rep&)>> {
  using Arg = std::remove_cvref_t<A>;
  using Reply = Rep;
  using Returns = R;
};
template <class F>
using HandlerTypesOf = HandlerTypes<decltype(std::function(std::declval<F>()))>;
// F is a handler whose types can be read, returning Returns.
template <class F, class Returns>
concept HandlerReturning =
    std::is_same_v<typename HandlerTypesOf<F>::Returns, Returns>;
// A handler given with a Procedure takes exactly the Procedure's types when
// they can be read from it; one with auto parameters need only be callable
// with them.
template <class F, class Arg, class Reply>
constexpr bool TakesTypes() {
  if constexpr (requires { typename HandlerTypesOf<F>::Arg; }) {
    return std::is_same_v<typename HandlerTypesOf<F>::Arg, Arg> &&
           std::is_same_v<typename HandlerTypesOf<F>::Reply, Reply>;
  } else {
    return true;
  }
}
template <class F, class Arg, class Reply, class Returns>
concept HandlerFor = TakesTypes<F, Arg, Reply>() &&
    std::is_invocable_r_v<Returns, F&, const CallInfo&, const Arg&, Reply&>;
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
  // The same, with Arg and Reply read from the handler's parameters.
  template <class F>
  requires internal::HandlerReturning<F, Status>
  void Add(std::string_view name, F handler) {
    using T = internal::HandlerTypesOf<F>;
    Add<typename T::Arg, typename T::Reply>(name, std::move(handler));
  }
  // The same under procedure's name and types, which the handler must take.
  template <class Arg, class Reply, class F>
  requires internal::HandlerFor<F, Arg, Reply, Status>
  void Add(const Procedure<Arg, Reply>& procedure, F handler) {
    Add<Arg, Reply>(procedure.name, std::move(handler));
  }

  // A handler that may have to wait for another system before it can
  // answer: it returns a Status to answer now, as a Handler does, or none to
  // answer later through CallSession::Complete (Server::Complete). Until then
  // the session serves no further call of its connection, so replies keep
  // their order.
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
  // The same, with Arg and Reply read from the handler's parameters.
  template <class F>
  requires internal::HandlerReturning<F, std::optional<Status>>
  void AddLater(std::string_view name, F handler) {
    using T = internal::HandlerTypesOf<F>;
    AddLater<typename T::Arg, typename T::Reply>(name, std::move(handler));
  }
  // The same under procedure's name and types, which the handler must take.
  template <class Arg, class Reply, class F>
  requires internal::HandlerFor<F, Arg, Reply, std::optional<Status>>
  void AddLater(const Procedure<Arg, Reply>& procedure, F handler) {
    AddLater<Arg, Reply>(procedure.name, std::move(handler));
  }

  // Reads the argument from decoder, runs the handler and writes the reply
  // through out. A failure means the reply could not be written. Internal to
  // the session.
  using Entry = std::function<Status(const CallInfo&, codec::ValueDecoder&,
                                     internal::ReplyWriter&)>;
  // The entry registered under name, or null.
  const Entry* Find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
  }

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

}  // namespace chatrpc::rpc
