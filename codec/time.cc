// Time: the clock, the local zone's offset, the timestamp byte form and the
// time of day shown for a message.

#include <time.h>

#include <bit>
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/detail/timestamp.h"

namespace chatrpc::codec {
namespace {

constexpr std::size_t kV1Size = 15;
constexpr std::size_t kV2Size = 16;
constexpr int64_t kSecondsPerDay = 86'400;

// The zone is only a label here: both callers get the same instant. The Unix clock's second 0
// becomes 62,135,596,800.
Time Now(Time::Zone zone) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.seconds = static_cast<int64_t>(ts.tv_sec) + Time::kUnixEpoch;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.zone = zone;
  return t;
}

template <class T>
T GetBigEndian(const char* in) {
  T v;
  // Copied rather than read through a cast pointer, because fields start at odd offsets such as 1
  // and 9 and may be unaligned.
  std::memcpy(&v, in, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  }
  return v;
}

}  // namespace

Time Time::NowUtc() { return Now(Zone::kUTC); }
Time Time::NowLocal() { return Now(Zone::kLocal); }

int64_t LocalOffsetAt(int64_t seconds) {
  int64_t unix = 0;
  // Seconds close to the lowest 64-bit value have no Unix equivalent; the next test catches a
  // time_t too narrow for the result.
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

namespace internal {

// Returns an empty text on success. *t is written only then, so a failed read leaves the caller's
// value as it was.
std::string_view DecodeTimestamp(std::string_view bytes, Time* t) {
  if (bytes.empty()) return kTimestampNoData;
  const int version = bytes[0];
  if (version != 1 && version != 2) return kTimestampVersion;
  if (bytes.size() != (version == 1 ? kV1Size : kV2Size)) {
    return kTimestampLength;
  }
  Time got;
  got.seconds = static_cast<int64_t>(GetBigEndian<uint64_t>(bytes.data() + 1));
  got.nanos = static_cast<int32_t>(GetBigEndian<uint32_t>(bytes.data() + 9));
  // The 16 bits are made signed before they are widened: ff ff is -1 minute, giving -60, and 01 4a
  // is 330 minutes, giving 19,800 seconds (+05:30).
  int32_t offset =
      static_cast<int16_t>(GetBigEndian<uint16_t>(bytes.data() + 13)) * 60;
  if (version == 2) offset += static_cast<int8_t>(bytes[15]);
  // UTC is tested first, so its marker is not taken for a zone one minute west. Offset 0 is not
  // UTC here: it reads as local where the local offset is 0 or cannot be told, else as fixed.
  if (offset == -60) {
    got.zone = Time::Zone::kUTC;
  } else if (LocalOffsetAt(got.seconds) == offset) {
    got.zone = Time::Zone::kLocal;
  } else {
    got.zone = Time::Zone::kFixed;
    got.fixedOffset = offset;
  }
  *t = got;
  return {};
}

}  // namespace internal

Result<std::string> writeTimestamp(const Time& t) {
  char out[internal::kMaxTimestamp];
  const std::size_t n = internal::EncodeTimestamp(t, out);
  // A length of 0 is the encoder's sign that the offset has no byte form.
  if (n == 0) return Status::Error(std::string(kTimestampZoneOffset));
  return std::string(out, n);
}

Result<Time> readTimestamp(std::string_view bytes) {
  Time t;
  const std::string_view failed = internal::DecodeTimestamp(bytes, &t);
  if (!failed.empty()) return Status::Error(std::string(failed));
  return t;
}

std::string TimeOfDay(const Time& t) {
  // Wide enough that seconds near the 64-bit limits plus an offset cannot
  // overflow.
  const __int128 clock = static_cast<__int128>(t.seconds) + t.OffsetSeconds();
  int64_t ofDay = static_cast<int64_t>(clock % kSecondsPerDay);
  // The remainder takes the sign of the dividend. Second 0 at offset -3,600 gives -3,600; adding a
  // day makes it 82,800, shown as 23:00:00.
  if (ofDay < 0) ofDay += kSecondsPerDay;
  char out[16];
  std::snprintf(
      out, sizeof out, "%02d:%02d:%02d", static_cast<int>(ofDay / 3600),
      static_cast<int>(ofDay / 60 % 60), static_cast<int>(ofDay % 60));
  return out;
}

}  // namespace chatrpc::codec
