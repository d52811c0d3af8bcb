#pragma once
// How both callers (RpcClient and AsyncClient) tell a reply message refused
// by its length: the decoder's words become the limit the caller set.

#include <cstdint>
#include <string>

#include "base/status.h"
#include "codec/codec.h"
#include "rpc/rpc_client.h"

namespace chatrpc::rpc::internal {

// Whether s refuses a message by the length it announces (the reader's
// DecoderLimits::maxMessage).
inline bool RefusedByLength(const base::Status& s) {
  return !s.ok() && s.text() == codec::kInvalidMessageLength;
}

// "reply too large: the limit is <maxMessage> bytes".
inline base::Status ReplyTooLarge(uint64_t maxMessage) {
  std::string text(kReplyTooLarge);
  text.append(std::to_string(maxMessage)).append(" bytes");
  return base::Status::Error(std::move(text));
}

}  // namespace chatrpc::rpc::internal
