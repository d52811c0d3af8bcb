#pragma once
// Time: a point in time with its zone, and its byte form on the stream.
// A value of no other type; it copies and compares. The failure texts
// (kTimestamp...) are declared in codec/codec.h, which includes this header.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace chatrpc::codec {

using base::Result;
using base::Status;

struct Time {
  enum class Zone : uint8_t { kUTC, kLocal, kFixed };

  // Whole seconds since 0001-01-01 00:00:00 UTC (proleptic Gregorian).
  int64_t seconds = 0;
  // 0 to 999,999,999 within the second.
  int32_t nanos = 0;
  Zone zone = Zone::kUTC;
  // East of UTC, in seconds; meaningful for kFixed only.
  int32_t fixedOffset = 0;

  // Second 62,135,596,800 is 1970-01-01 00:00:00 UTC.
  static constexpr int64_t kUnixEpoch = 62'135'596'800;

  static Time Utc(int64_t seconds, int32_t nanos = 0) {
    return {seconds, nanos, Zone::kUTC, 0};
  }
  static Time Local(int64_t seconds, int32_t nanos = 0) {
    return {seconds, nanos, Zone::kLocal, 0};
  }
  static Time Fixed(int64_t seconds, int32_t nanos, int32_t offsetSeconds) {
    return {seconds, nanos, Zone::kFixed, offsetSeconds};
  }
  // The system clock now, in UTC or in the local zone.
  static Time NowUtc();
  static Time NowLocal();

  // The zero Time: second 0, nanosecond 0, UTC. The same instant in another
  // zone is not zero.
  bool IsZero() const {
    return seconds == 0 && nanos == 0 && zone == Zone::kUTC;
  }
  // The offset from UTC in seconds at this instant: 0 for UTC, the system's
  // rules for the local zone, the fixed offset otherwise.
  int64_t OffsetSeconds() const;

  bool operator==(const Time&) const = default;
};

// The local zone's offset from UTC at an instant (seconds since year 1);
// 0 when the system cannot tell.
int64_t LocalOffsetAt(int64_t seconds);

// Byte form, 15 bytes (version 1) or 16 (version 2), big-endian:
//   [0]     version: 1, or 2 when the offset is not whole minutes
//   [1..8]  seconds since year 1, signed
//   [9..12] nanoseconds
//   [13..14] offset in minutes east of UTC, signed; -1 (ff ff) means UTC
//   [15]    version 2 only: the offset's remaining seconds, signed, -59..59
// Example: 2025-01-15 09:30:00.5 UTC is
//   01 00 00 00 0e df 19 77 18 1d cd 65 00 ff ff
// Fails with kTimestampZoneOffset for an offset whose minutes fall outside
// -32768..32767 or equal -1 (offsets of -119 to -60 seconds).
Result<std::string> writeTimestamp(const Time& t);
// The inverse. Offset -60 (minutes -1) reads as UTC; an offset equal to the
// local zone's at that instant reads as the local zone; any other as a fixed
// offset. Fails with kTimestampNoData, kTimestampVersion (tested first) or
// kTimestampLength.
Result<Time> readTimestamp(std::string_view bytes);

// "HH:MM:SS": the time of day at the offset the Time carries, fraction dropped.
std::string TimeOfDay(const Time& t);

}  // namespace chatrpc::codec
