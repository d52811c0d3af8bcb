// Time: the clock, the local zone's offset, the timestamp byte form and the
// time of day shown for a message.

#include <time.h>

#include <cstdio>

#include "codec/codec.h"

namespace codec {
namespace {

constexpr std::size_t kV1Size = 15;
constexpr std::size_t kV2Size = 16;
constexpr int64_t kSecondsPerDay = 86'400;

Time Now(Time::Zone zone) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.seconds = static_cast<int64_t>(ts.tv_sec) + Time::kUnixEpoch;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.zone = zone;
  return t;
}

void PutBigEndian(char* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<char>(v >> (8 * (bytes - 1 - i)));
  }
}

uint64_t GetBigEndian(const char* in, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}

}  // namespace

Time Time::NowUtc() { return Now(Zone::kUTC); }
Time Time::NowLocal() { return Now(Zone::kLocal); }

int64_t LocalOffsetAt(int64_t seconds) {
  int64_t unix = 0;
  if (__builtin_sub_overflow(seconds, Time::kUnixEpoch, &unix)) return 0;
  const auto t = static_cast<time_t>(unix);
  if (static_cast<int64_t>(t) != unix) return 0;
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return 0;
  return parts.tm_gmtoff;
}

int64_t Time::OffsetSeconds() const {
  switch (zone) {
    case Zone::kUTC:
      return 0;
    case Zone::kLocal:
      return LocalOffsetAt(seconds);
    case Zone::kFixed:
      return fixedOffset;
  }
  return 0;
}

Result<std::string> writeTimestamp(const Time& t) {
  int64_t minutes = -1;  // UTC
  int64_t remainder = 0;
  if (t.zone != Time::Zone::kUTC) {
    const int64_t offset = t.OffsetSeconds();
    minutes = offset / 60;  // truncated toward zero
    remainder = offset - 60 * minutes;
    if (minutes < -32768 || minutes > 32767 || minutes == -1) {
      return Status::Error(std::string(kTimestampZoneOffset));
    }
  }
  char out[kV2Size];
  out[0] = remainder != 0 ? 2 : 1;
  PutBigEndian(out + 1, static_cast<uint64_t>(t.seconds), 8);
  PutBigEndian(out + 9, static_cast<uint32_t>(t.nanos), 4);
  PutBigEndian(out + 13, static_cast<uint16_t>(minutes), 2);
  out[15] = static_cast<char>(remainder);
  return std::string(out, remainder != 0 ? kV2Size : kV1Size);
}

Result<Time> readTimestamp(std::string_view bytes) {
  if (bytes.empty()) return Status::Error(std::string(kTimestampNoData));
  const int version = bytes[0];
  if (version != 1 && version != 2) {
    return Status::Error(std::string(kTimestampVersion));
  }
  if (bytes.size() != (version == 1 ? kV1Size : kV2Size)) {
    return Status::Error(std::string(kTimestampLength));
  }
  Time t;
  t.seconds = static_cast<int64_t>(GetBigEndian(bytes.data() + 1, 8));
  t.nanos = static_cast<int32_t>(GetBigEndian(bytes.data() + 9, 4));
  int32_t offset =
      static_cast<int16_t>(GetBigEndian(bytes.data() + 13, 2)) * 60;
  if (version == 2) offset += static_cast<int8_t>(bytes[15]);
  if (offset == -60) {
    t.zone = Time::Zone::kUTC;
  } else if (LocalOffsetAt(t.seconds) == offset) {
    t.zone = Time::Zone::kLocal;
  } else {
    t.zone = Time::Zone::kFixed;
    t.fixedOffset = offset;
  }
  return t;
}

std::string TimeOfDay(const Time& t) {
  // Wide enough that seconds near the 64-bit limits plus an offset cannot
  // overflow.
  const __int128 clock = static_cast<__int128>(t.seconds) + t.OffsetSeconds();
  int64_t ofDay = static_cast<int64_t>(clock % kSecondsPerDay);
  if (ofDay < 0) ofDay += kSecondsPerDay;
  char out[16];
  std::snprintf(
      out, sizeof out, "%02d:%02d:%02d", static_cast<int>(ofDay / 3600),
      static_cast<int>(ofDay / 60 % 60), static_cast<int>(ofDay % 60));
  return out;
}

}  // namespace codec
