#pragma once
// Type ids: the number a value message opens with, and a description's key.
// 1 to 63 are predefined at both ends; 64 upward are assigned by each process
// to its own types in the order it first writes them. Included by
// codec/codec.h; kept apart because the local types carry ids too.

#include <cstdint>

#include "base/version.h"

namespace chatrpc::codec {

using TypeId = int32_t;
inline constexpr TypeId kBoolId = 1;
inline constexpr TypeId kIntId = 2;
inline constexpr TypeId kUintId = 3;
inline constexpr TypeId kFloatId = 4;
inline constexpr TypeId kBytesId = 5;
inline constexpr TypeId kStringId = 6;
inline constexpr TypeId kComplexId = 7;
inline constexpr TypeId kInterfaceId = 8;
// Ids up to this one are in use: the basic kinds (9 to 15 reserved) and the
// description records; a value of any of them needs no description.
inline constexpr TypeId kLastPredefinedId = 24;
inline constexpr TypeId kFirstUserTypeId = 64;

}  // namespace chatrpc::codec
