#include "rpc/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <list>
#include <optional>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/unique_fd.h"
#include "rpc/internal/server_frames.h"

namespace rpc {

namespace internal {
namespace {

// One unsigned integer of the value stream: 00-7f is the value, f8-ff the
// negated count of big-endian bytes that follow, 80-f7 is malformed.
std::optional<uint64_t> ReadUint(std::string_view in, std::size_t* pos) {
  if (*pos >= in.size()) return std::nullopt;
  const auto first = static_cast<unsigned char>(in[(*pos)++]);
  if (first < 0x80) return first;
  if (first < 0xf8) return std::nullopt;
  const std::size_t n = 256 - first;
  if (in.size() - *pos < n) return std::nullopt;
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    v = (v << 8) | static_cast<unsigned char>(in[(*pos)++]);
  }
  return v;
}

}  // namespace

std::size_t DescriptionBytes(std::string_view call) {
  std::size_t pos = 0;
  std::size_t total = 0;
  while (pos < call.size()) {
    const std::size_t start = pos;
    std::optional<uint64_t> count = ReadUint(call, &pos);
    if (!count || *count > call.size() - pos) break;
    std::string_view body = call.substr(pos, *count);
    pos += *count;
    std::size_t bodyPos = 0;
    std::optional<uint64_t> folded = ReadUint(body, &bodyPos);
    if (!folded) continue;
    // Signed integers travel folded: the low bit set means negative.
    const int64_t id = (*folded & 1) ? ~static_cast<int64_t>(*folded >> 1)
                                     : static_cast<int64_t>(*folded >> 1);
    if (static_cast<int32_t>(static_cast<uint32_t>(id)) < 0) {
      total += pos - start;
    }
  }
  return total;
}

}  // namespace internal

namespace {

Status Err(std::string_view prefix, std::string_view cause) {
  std::string text(prefix);
  text.append(cause);
  return Status::Error(std::move(text));
}

std::string Bytes(std::size_t n) { return std::to_string(n) + " bytes"; }

}  // namespace

const Methods::Entry* Methods::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

// Writes one reply: the Response header and its value. An error reply
// carries a false boolean as its value; the protocol requires a value after
// every header and the caller reads it only to drop it.
class ServerSession::Writer : public internal::ReplyWriter {
 public:
  Writer(ServerSession& session, const CallInfo& info)
      : session_(session), info_(info) {}

  Status Ok(codec::ValueRef reply) override {
    codec::Response header{std::string(info_.method), info_.seq, {}};
    if (Status s = session_.encoder_.WriteValue(header); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    // The header has left; a value that fails to encode leaves the stream
    // without its value, so the connection cannot go on.
    return session_.encoder_.WriteValue(reply).Prefixed(kWritingReply);
  }

  Status Fail(std::string text) override {
    codec::Response header{std::string(info_.method), info_.seq,
                           std::move(text)};
    if (Status s = session_.encoder_.WriteValue(header); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    if (Status s = session_.encoder_.WriteValue(false); !s.ok()) {
      return s.Prefixed(kWritingReply);
    }
    if (session_.onError_) session_.onError_(info_, header.Error);
    return {};
  }

 private:
  ServerSession& session_;
  const CallInfo& info_;
};

ServerSession::ServerSession(const Methods& methods, uint64_t connection,
                             SessionLimits limits)
    : methods_(methods),
      connection_(connection),
      limits_(limits),
      decoder_(input_, codec::DecoderLimits{limits.maxFrame}),
      encoder_(output_) {}

ServerSession::~ServerSession() = default;

void ServerSession::Feed(std::string_view bytes) { input_.Append(bytes); }

void ServerSession::TakeOutput(std::string* out) {
  out->clear();
  std::swap(*out, output_.data);
}

bool ServerSession::HasCompleteCall() const {
  Result<std::size_t> size = codec::CompleteValuesSize(
      input_.unread(), 2, codec::DecoderLimits{limits_.maxFrame});
  return !size.ok() || *size > 0;
}

Result<int> ServerSession::ServeCalls(int maxCalls) {
  int served = 0;
  while (served < maxCalls) {
    Result<std::size_t> size = codec::CompleteValuesSize(
        input_.unread(), 2, codec::DecoderLimits{limits_.maxFrame});
    if (!size.ok()) return Err(kBadFrame, size.status().text());
    if (*size == 0) {
      // Not all here yet. Bounding what is held keeps a peer from growing
      // the buffer with messages that never complete a call.
      if (input_.remaining() > limits_.maxCall) {
        return Err(kCallTooLarge, Bytes(limits_.maxCall));
      }
      break;
    }
    if (*size > limits_.maxCall) {
      return Err(kCallTooLarge, Bytes(limits_.maxCall));
    }
    descriptionBytes_ +=
        internal::DescriptionBytes(input_.unread().substr(0, *size));
    if (descriptionBytes_ > limits_.maxDescriptionBytes) {
      return Err(kTooManyDescriptions, Bytes(limits_.maxDescriptionBytes));
    }
    if (Status s = ServeOne(*size); !s.ok()) return s;
    ++served;
  }
  return served;
}

Status ServerSession::ServeOne(std::size_t callSize) {
  // The call's extent is known from the framing, so whatever the decoder
  // makes of the argument, the next call starts right after it.
  const std::size_t after = input_.remaining() - callSize;
  codec::Request request;
  if (Status s = decoder_.ReadValue(request); !s.ok()) {
    return s.Prefixed(kBadHeader);
  }
  const CallInfo info{connection_, request.ServiceMethod, request.Seq};
  Writer writer(*this, info);
  Status written;
  if (const Methods::Entry* entry = methods_.Find(request.ServiceMethod)) {
    written = (*entry)(info, decoder_, writer);
  } else {
    // Its failure does not matter: the call is refused either way and the
    // drain below finds the next call.
    (void)decoder_.SkipValue();
    written = writer.Fail(std::string(kUnknownMethod) + '"' +
                          request.ServiceMethod + '"');
  }
  if (!written.ok()) return written;

  if (input_.remaining() < after) {
    return Err(kBadFrame, "value read past the end of its call");
  }
  std::array<char, 4096> scratch;
  while (input_.remaining() > after) {
    std::size_t got = 0;
    const std::size_t want =
        std::min(scratch.size(), input_.remaining() - after);
    if (Status s = input_.Read(scratch.data(), want, &got);
        !s.ok() || got == 0) {
      return Err(kBadFrame, "cannot drop the rest of a call");
    }
  }
  return {};
}

}  // namespace rpc
