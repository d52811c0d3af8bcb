#include "rpc/call_session.h"

#include <cassert>
#include <string>
#include <utility>

namespace chatrpc::rpc {

namespace {

Status Err(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text.append(cause);
  return Status::Error(std::move(text));
}

std::string Bytes(std::size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

// Writes one reply: the Response header and its value. An error reply
// carries a false boolean as its value; the protocol requires a value after
// every header and the caller reads it only to drop it.
class CallSession::Writer : public internal::ReplyWriter {
 public:
  Writer(CallSession& session, const CallInfo& info)
      : session_(session), info_(info) {}

  Status Ok(codec::ValueRef reply) override {
    Response header{std::string(info_.method), info_.seq, {}};
    if (Status s = session_.encoder_.WriteValue(header); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    // The header has left; a value that fails to encode leaves the stream
    // without its value, so the connection cannot go on.
    Status s = session_.encoder_.WriteValue(reply).Prefixed(kWritingReply);
    if (s.ok() && session_.methods_.onReply()) {
      session_.methods_.onReply()(info_, {});
    }
    return s;
  }

  Status Fail(std::string text) override {
    Response header{std::string(info_.method), info_.seq, std::move(text)};
    if (Status s = session_.encoder_.WriteValue(header); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    if (Status s = session_.encoder_.WriteValue(false); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    if (session_.onError_) session_.onError_(info_, header.Error);
    if (session_.methods_.onReply())
      session_.methods_.onReply()(info_, header.Error);
    return {};
  }

  void Defer() override {
    session_.waiting_ =
        Later{std::string(info_.method), info_.seq, info_.received};
  }

 private:
  CallSession& session_;
  const CallInfo& info_;
};

CallSession::CallSession(const Methods& methods, uint64_t connection,
                         SessionLimits limits)
    : methods_(methods),
      connection_(connection),
      limits_(limits),
      // Calls are framed by their messages before they are decoded, so a
      // value may not go on past its message.
      decoder_(input_, codec::DecoderLimits{.maxMessage = limits.maxFrame,
                                            .valuesSpanMessages = false}),
      encoder_(output_) {}

CallSession::~CallSession() = default;

void CallSession::TakeOutput(std::string* out) {
  out->clear();
  std::swap(*out, output_.data);
}

void CallSession::Feed(std::string_view bytes) {
  input_.Append(bytes);
  // Only a walk that ran out of bytes can change with more of them.
  if (frame_ && frame_->ok() && (*frame_)->size == 0) frame_.reset();
}

const Result<codec::ValuesFrame>& CallSession::NextCall() const {
  if (!frame_) {
    frame_ = codec::FrameValues(input_.unread(), 2,
                                codec::DecoderLimits{limits_.maxFrame});
  }
  return *frame_;
}

bool CallSession::HasCompleteCall() const {
  const Result<codec::ValuesFrame>& frame = NextCall();
  return !frame.ok() || frame->size > 0;
}

Status CallSession::Screen() {
  const codec::DecoderLimits limits{limits_.maxFrame};
  for (;;) {
    const std::string_view rest = input_.unread().substr(screened_);
    Result<codec::MessageHead> head = codec::PeekMessage(rest, limits);
    if (!head.ok()) return Err(kBadFrame, head.status().text());
    if (!head->id) return {};  // not in yet, or left for the decoder to refuse
    const codec::TypeId id = *head->id;
    if (id < 0) {
      // Ids of 2^31 and more are refused by CheckDescription below.
      const int64_t described = -static_cast<int64_t>(id);
      if (described < codec::kFirstUserTypeId) {
        return Err(kBadFrame,
                   kDescribesPredefined(static_cast<codec::TypeId>(described)));
      }
      if (described <= INT32_MAX &&
          described_.Find(static_cast<codec::TypeId>(described)) != nullptr) {
        return Err(kBadFrame,
                   kDescribedTwice(static_cast<codec::TypeId>(described)));
      }
      if (head->size == 0) return {};
      if (Status s =
              codec::ValueDecoder::CheckDescription(rest.substr(0, head->size));
          !s.ok()) {
        return Err(kBadFrame, s.text());
      }
      // Counted as it arrives, not when its call completes: a peer that
      // sends descriptions and never a call is held to the budget too.
      descriptionBytes_ += head->size;
      if (descriptionBytes_ > limits_.maxDescriptionBytes) {
        return Err(kTooManyDescriptions, Bytes(limits_.maxDescriptionBytes));
      }
      described_.Add(static_cast<codec::TypeId>(described));
    } else if (id == 0 || (id > codec::kLastPredefinedId &&
                           described_.Find(id) == nullptr)) {
      return Err(kBadFrame, kUndescribedValue(id));
    } else if (head->size == 0) {
      return {};
    }
    screened_ += head->size;
  }
}

Result<int> CallSession::ServeCalls(int maxCalls, std::size_t maxOutput) {
  if (Status s = Screen(); !s.ok()) return s;
  int served = 0;
  while (served < maxCalls && !waiting_ && output_.data.size() < maxOutput) {
    const Result<codec::ValuesFrame>& frame = NextCall();
    if (!frame.ok()) return Err(kBadFrame, frame.status().text());
    const codec::ValuesFrame call = *frame;
    if (call.size == 0) {
      // Not all here yet. Bounding what is held keeps a peer from growing
      // the buffer with messages that never complete a call.
      if (input_.remaining() > limits_.maxCall) {
        return Err(kCallTooLarge, Bytes(limits_.maxCall));
      }
      break;
    }
    if (call.size > limits_.maxCall) {
      return Err(kCallTooLarge, Bytes(limits_.maxCall));
    }
    frame_.reset();
    // Screen passes every whole message whose type id it can read. One it
    // cannot read is left for the decoder, which refuses it as the call is
    // served; Screen stopped there, so what follows it in the input has not
    // been screened yet and is screened before the next call is served.
    const bool screenedAll = screened_ >= call.size;
    screened_ = screenedAll ? screened_ - call.size : 0;
    if (Status s = ServeOne(call.size); !s.ok()) return s;
    ++served;
    if (!screenedAll) {
      if (Status s = Screen(); !s.ok()) return s;
    }
  }
  if (output_.data.size() >= maxOutput) {
    // The peer is behind: until it catches up, its replies' bytes are all
    // the connection needs to hold, not also the room the largest grew.
    encoder_.ReleaseBuffer();
  }
  if (input_.remaining() == 0) {
    // Every byte is served: the room that the largest call and the largest
    // reply grew is given back, so that an idle connection holds no more
    // than a small reply's (a server holds thousands of them).
    input_ = codec::StringSource();
    screened_ = 0;
    encoder_.ReleaseBuffer();
  }
  return served;
}

Status CallSession::Complete(const Status& result, codec::ValueRef reply) {
  assert(waiting_);
  const Later later = std::move(*waiting_);
  waiting_.reset();
  const CallInfo info{connection_, later.method, later.seq, later.received};
  Writer writer(*this, info);
  return result.ok() ? writer.Ok(reply) : writer.Fail(result.text());
}

Status CallSession::ServeOne(std::size_t callSize) {
  // The call's extent is known from the framing, so whatever the decoder
  // makes of the argument, the next call starts right after it.
  const std::size_t after = input_.remaining() - callSize;
  Request request;
  if (Status s = decoder_.ReadValue(request); !s.ok()) {
    return s.Prefixed(kBadHeader);
  }
  const CallInfo info{connection_, request.ServiceMethod, request.Seq,
                      std::chrono::steady_clock::now()};
  Writer writer(*this, info);
  Status written;
  if (const Methods::Entry* entry = methods_.Find(request.ServiceMethod)) {
    written = (*entry)(info, decoder_, writer);
  } else {
    // Its failure does not matter: the call is refused either way and the
    // rest of the call is dropped below.
    (void)decoder_.SkipValue();
    written = writer.Fail(std::string(kUnknownMethod) + '"' +
                          request.ServiceMethod + '"');
  }
  if (!written.ok()) return written;

  if (input_.remaining() < after) {
    return Err(kBadFrame, "value read past the end of its call");
  }
  input_.Skip(input_.remaining() - after);
  return {};
}

}  // namespace chatrpc::rpc
