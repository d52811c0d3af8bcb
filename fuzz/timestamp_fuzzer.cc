// Arbitrary bytes as a timestamp: readTimestamp either fails with one of its
// texts or yields a Time that writeTimestamp writes back to the same instant
// and offset. The same bytes taken as a Time's fields make a second round
// trip from the writer's side.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/codec.h"
#include "fuzz/fuzz_check.h"

namespace codec = chatrpc::codec;

namespace {

using codec::Result;
using codec::Time;

bool SameInstantAndOffset(const Time& a, const Time& b) {
  return a.seconds == b.seconds && a.nanos == b.nanos &&
         a.OffsetSeconds() == b.OffsetSeconds() &&
         (a.zone == Time::Zone::kUTC) == (b.zone == Time::Zone::kUTC);
}

// Writes t; on success reads it back and compares.
void WriteAndReadBack(const Time& t) {
  Result<std::string> bytes = codec::writeTimestamp(t);
  if (!bytes.ok()) {
    FUZZ_CHECK(bytes.status().text() == codec::kTimestampZoneOffset,
               bytes.status().text());
    const int64_t minutes = t.OffsetSeconds() / 60;
    FUZZ_CHECK(minutes < -32768 || minutes > 32767 || minutes == -1,
               "refused an offset it can carry");
    return;
  }
  FUZZ_CHECK(bytes->size() == 15 || bytes->size() == 16, "size");
  Result<Time> back = codec::readTimestamp(*bytes);
  FUZZ_CHECK(back.ok(), back.status().text());
  FUZZ_CHECK(SameInstantAndOffset(*back, t), "round trip changed the time");
  FUZZ_CHECK(codec::TimeOfDay(*back) == codec::TimeOfDay(t), "time of day");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<Time> t = codec::readTimestamp(bytes);
  if (t.ok()) {
    FUZZ_CHECK(size == 15 || size == 16, "accepted a wrong length");
    FUZZ_CHECK(codec::TimeOfDay(*t).size() == 8, codec::TimeOfDay(*t));
    WriteAndReadBack(*t);
  } else {
    const codec::Status failed = t.status();
    const std::string& text = failed.text();
    FUZZ_CHECK(text == codec::kTimestampNoData ||
                   text == codec::kTimestampVersion ||
                   text == codec::kTimestampLength,
               text);
  }

  FuzzedDataProvider in(data, size);
  Time w;
  w.seconds = in.ConsumeIntegral<int64_t>();
  w.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      w.zone = Time::Zone::kUTC;
      break;
    case 1:
      w.zone = Time::Zone::kLocal;
      break;
    default:
      w.zone = Time::Zone::kFixed;
      w.fixedOffset = in.ConsumeIntegral<int32_t>();
      break;
  }
  WriteAndReadBack(w);
  return 0;
}
