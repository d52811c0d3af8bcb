#pragma once
// Reading the framing of a call without decoding it, for the server's limits.

#include <cstddef>
#include <string_view>

namespace rpc::internal {

// The bytes (counts included) of the type-description messages among the
// messages at the start of call: those whose body begins with a negative
// TypeId (its low 32 bits, as the decoder takes it). call is meant to hold
// complete messages; a malformed or cut count ends the walk, counting what
// came before it.
std::size_t DescriptionBytes(std::string_view call);

}  // namespace rpc::internal
