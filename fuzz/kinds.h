#pragma once
// What the fuzzers read and write besides the chat's own types: a record with
// a field of every other kind, and the types a dynamically typed value may
// hold.

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"

namespace codec = chatrpc::codec;

// A record with a field of every other kind.
namespace fuzz {
struct Kinds {
  std::map<std::string, double> M;
  std::vector<uint8_t> B;
  float F = 0;
  std::array<int16_t, 2> A{};
  std::optional<int32_t> O;
  std::complex<double> C;
  std::unordered_map<uint64_t, std::string> U;
  codec::Any D;
};
}  // namespace fuzz
CHATRPC_RECORD(fuzz::Kinds, M, B, F, A, O, C, U, D);

namespace fuzz {
// Registers what a codec::Any may hold in the fuzzers; true when it is.
inline bool RegisterKinds() {
  return codec::RegisterInterfaceType<int64_t>("fuzz.n").ok() &&
         codec::RegisterInterfaceType<Kinds>("fuzz.kinds").ok();
}
}  // namespace fuzz
