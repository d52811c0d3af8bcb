#pragma once
// The number the store (a column) and the shared log (a field of each
// entry) keep for the zone of a time stamp. Files and streams written by
// every earlier version hold these numbers: never renumber them, and give a
// new zone a new number.

#include <cstdint>
#include <optional>

#include "codec/codec.h"

namespace chatrpc::server {

enum class StoredZone : int64_t {
  kUTC = 0,    // codec::Time::Zone::kUTC
  kLocal = 1,  // codec::Time::Zone::kLocal
  kFixed = 2,  // codec::Time::Zone::kFixed
};

inline int64_t StoredZoneNumber(codec::Time::Zone zone) {
  switch (zone) {
    case codec::Time::Zone::kUTC:
      return static_cast<int64_t>(StoredZone::kUTC);
    case codec::Time::Zone::kLocal:
      return static_cast<int64_t>(StoredZone::kLocal);
    case codec::Time::Zone::kFixed:
      return static_cast<int64_t>(StoredZone::kFixed);
  }
  return static_cast<int64_t>(StoredZone::kUTC);  // not reached
}

// The zone a stored number stands for; none for a number no version wrote.
inline std::optional<codec::Time::Zone> ZoneFromStored(int64_t number) {
  switch (static_cast<StoredZone>(number)) {
    case StoredZone::kUTC:
      return codec::Time::Zone::kUTC;
    case StoredZone::kLocal:
      return codec::Time::Zone::kLocal;
    case StoredZone::kFixed:
      return codec::Time::Zone::kFixed;
  }
  return std::nullopt;
}

}  // namespace chatrpc::server
