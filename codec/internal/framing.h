#pragma once
// Message framing shared by the pulling decoder and FrameValues, so that a
// stream read from a socket and one gathered by an event loop are cut into
// messages by the same rules.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/codec.h"

namespace chatrpc::codec::internal {

// Reads the byte count of the message at in[*pos] and checks it against the
// limits, moving *pos past it. *complete false: in ends inside the count and
// nothing is consumed. Fails with kPrefix+kUintOutOfRange or
// kInvalidMessageLength.
Status ReadMessageCount(std::string_view in, std::size_t* pos,
                        const DecoderLimits& limits, uint64_t* n,
                        bool* complete);

}  // namespace chatrpc::codec::internal
