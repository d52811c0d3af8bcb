// The timestamp byte form, its zones and the time of day shown for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "codec/codec.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using ::chatrpc::testutil::Hex;
using ::chatrpc::testutil::Unhex;
using testutil::Text;

// 2025-01-15 09:30:00 UTC.
constexpr int64_t kJan15 = 63'872'530'200;

// Runs the test under the local zone `tz` (a POSIX TZ string, so no zone
// files are needed) and puts the old zone back afterwards.
class ScopedZone {
 public:
  // TZ belongs to the whole process, so a zone holds for one scope at a time and is put back by
  // the destructor. The old value is copied into a string before setenv, because setenv may
  // invalidate the pointer getenv returned. tzset makes the C library take up the new value.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    // A TZ that was unset is not the same as an empty TZ, so the two cases are restored
    // differently.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

struct FormCase {
  std::string_view name;
  Time time;
  std::string_view hex;
};
// The bytes are the version, eight of seconds and four of nanoseconds, both big-endian, then two
// of signed minutes. Version 2 adds one signed byte for seconds that do not fill a minute. The
// offset -04:56:02 is -17762 s, which is -296 minutes (fe d8) and -2 s (fe). Minutes ff ff mean
// UTC, so a fixed offset of 0 needs its own form, 00 00.
const FormCase kFormCases[] = {
    {"utc with half a second", Time::Utc(kJan15, 500'000'000),
     "01 00 00 00 0e df 19 77 18 1d cd 65 00 ff ff"},
    {"utc+02:00", Time::Fixed(kJan15, 0, 2 * 3600),
     "01 00 00 00 0e df 19 77 18 00 00 00 00 00 78"},
    {"zero time", Time{}, "01 00 00 00 00 00 00 00 00 00 00 00 00 ff ff"},
    {"-04:56:02 is version 2",
     Time::Fixed(kJan15, 0, -(4 * 3600 + 56 * 60 + 2)),
     "02 00 00 00 0e df 19 77 18 00 00 00 00 fe d8 fe"},
    {"+00:19:32 is version 2", Time::Fixed(kJan15, 0, 19 * 60 + 32),
     "02 00 00 00 0e df 19 77 18 00 00 00 00 00 13 20"},
    {"fixed offset 0 is minutes 0, not utc", Time::Fixed(kJan15, 0, 0),
     "01 00 00 00 0e df 19 77 18 00 00 00 00 00 00"},
    {"-59 s: minutes 0, rest -59", Time::Fixed(0, 0, -59),
     "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 c5"},
    {"-120 s: minutes -2", Time::Fixed(0, 0, -120),
     "01 00 00 00 00 00 00 00 00 00 00 00 00 ff fe"},
    {"largest minutes", Time::Fixed(-1, 999'999'999, 32767 * 60 + 59),
     "02 ff ff ff ff ff ff ff ff 3b 9a c9 ff 7f ff 3b"},
    {"smallest minutes", Time::Fixed(0, 0, -32768 * 60),
     "01 00 00 00 00 00 00 00 00 00 00 00 00 80 00"},
};

TEST(Timestamp, WritesAndReadsTheForm) {
  // A zone no case's offset equals, so every fixed offset reads back fixed.
  ScopedZone zone("<+1345>-13:45");
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> bytes = writeTimestamp(c.time);
    ASSERT_EQ(Text(bytes.status()), "ok");
    // Writer and reader are each held against the hand-written hex, not only against each other,
    // so a mistake common to both would still show.
    EXPECT_EQ(Hex(*bytes), c.hex);
    Result<Time> back = readTimestamp(Unhex(c.hex));
    ASSERT_EQ(Text(back.status()), "ok");
    EXPECT_EQ(*back, c.time);
  }
}

TEST(Timestamp, WriterRefusesOffsetsItCannotCarry) {
  // The first three offsets divide to -1 minute, the value that stands for UTC: -90 would be -1
  // minute and -30 s. Their neighbours -59 (minutes 0) and -120 (minutes -2) are fine, as the form
  // cases show. The others fall outside the signed 16-bit range of minutes, -32768 to 32767.
  for (int32_t offset : {-60, -90, -119, 32768 * 60, -32769 * 60,
                         std::numeric_limits<int32_t>::min()}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(Text(writeTimestamp(Time::Fixed(kJan15, 0, offset)).status()),
              "writeTimestamp: unexpected zone offset");
  }
}

struct BadForm {
  std::string_view name;
  // Owns its bytes, since withFirst returns temporaries that a view would outlive. The other two
  // members view string literals.
  std::string bytes;
  std::string_view want;
};

TEST(Timestamp, ReaderRefusesBadForms) {
  const std::string v1 = Unhex("01 00 00 00 0e df 19 77 18 00 00 00 00 ff ff");
  // Starts from a good 15-byte form plus one spare byte, cuts it to `size` and replaces the
  // version. A size of 16 therefore has the length of version 2. `size` must be at least 1,
  // because the first byte is written after the resize.
  auto withFirst = [&](char first, std::size_t size) {
    std::string b = v1 + "\x20";
    b.resize(size, '\0');
    b[0] = first;
    return b;
  };
  // The version is judged before the length: one byte of version 0 is reported as an unsupported
  // version, while one byte of version 1 is an invalid length.
  const BadForm cases[] = {
      {"no bytes", "", "readTimestamp: no data"},
      {"version 0", withFirst(0, 15), "readTimestamp: unsupported version"},
      {"version 3", withFirst(3, 16), "readTimestamp: unsupported version"},
      {"version 0 and one byte", withFirst(0, 1),
       "readTimestamp: unsupported version"},
      {"version 0xff", withFirst('\xff', 15),
       "readTimestamp: unsupported version"},
      {"version 2 in 15 bytes", withFirst(2, 15),
       "readTimestamp: invalid length"},
      {"version 1 in 16 bytes", withFirst(1, 16),
       "readTimestamp: invalid length"},
      {"version 1 alone", withFirst(1, 1), "readTimestamp: invalid length"},
      {"version 1 in 14 bytes", withFirst(1, 14),
       "readTimestamp: invalid length"},
  };
  for (const BadForm& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(readTimestamp(c.bytes).status()), c.want);
  }
}

TEST(Timestamp, MinutesMinusOneReadsAsUtc) {
  // The local zone is an hour west of UTC, so the result cannot come out as UTC merely because the
  // machine runs on it. Minutes -1 must not turn into an offset of -60 s either.
  ScopedZone zone("<-01>1");
  Result<Time> t = readTimestamp(testutil::TimeBytes(kJan15, 7, -1));
  ASSERT_EQ(Text(t.status()), "ok");
  EXPECT_EQ(*t, Time::Utc(kJan15, 7));
}

TEST(Timestamp, OffsetOfTheLocalZoneReadsAsLocal) {
  struct Case {
    const char* tz;
    int32_t offset;
    Time want;
  };
  // POSIX TZ counts hours west as positive, so "<+02>-2" is two hours east. An offset equal to the
  // local one at that instant comes back as Local, any other as Fixed: 0 is Local under UTC0 but
  // Fixed under +02.
  const Case cases[] = {
      {"UTC0", 0, Time::Local(kJan15)},
      {"<+02>-2", 0, Time::Fixed(kJan15, 0, 0)},
      {"<+02>-2", 7200, Time::Local(kJan15)},
      {"<-045602>4:56:02", -17762, Time::Local(kJan15)},
      {"UTC0", -17762, Time::Fixed(kJan15, 0, -17762)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.offset));
    ScopedZone zone(c.tz);
    Result<std::string> bytes =
        writeTimestamp(Time::Fixed(kJan15, 0, c.offset));
    ASSERT_EQ(Text(bytes.status()), "ok");
    Result<Time> back = readTimestamp(*bytes);
    ASSERT_EQ(Text(back.status()), "ok");
    EXPECT_EQ(*back, c.want);
    // Whichever kind the reader picks, the numeric offset must survive. This is checked while the
    // zone is still in force.
    EXPECT_EQ(back->OffsetSeconds(), c.offset);
  }
}

TEST(Timestamp, LocalZoneWritesItsOffsetAtTheInstant) {
  // Central European: +01:00 in January, +02:00 in July.
  ScopedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  Result<std::string> winter = writeTimestamp(Time::Local(kJan15));
  ASSERT_EQ(Text(winter.status()), "ok");
  EXPECT_THAT(Hex(*winter), testing::EndsWith("00 3c"));
  // 181 days after 15 January 2025 is 15 July, well inside the summer time that the TZ rule starts
  // in March and ends in October. The minutes are then 120 (78) instead of 60 (3c).
  const int64_t july = kJan15 + 181 * 86'400;
  Result<std::string> summer = writeTimestamp(Time::Local(july));
  ASSERT_EQ(Text(summer.status()), "ok");
  EXPECT_THAT(Hex(*summer), testing::EndsWith("00 78"));
}

// The clock of a received timestamp is its seconds plus the offset it
// carries, whatever this machine's zone.
TEST(TimeOfDay, ShowsTheClockAtTheTransmittedOffset) {
  const std::string plus2 =
      Unhex("01 00 00 00 0e df 19 77 18 00 00 00 00 00 78");
  // Under "<+02>-2" the offset matches the local zone, under the others it does not. The clock
  // must be the same both ways: 09:30 plus 120 minutes is 11:30.
  for (const char* tz :
       {"UTC0", "<+02>-2", "<-05>5", "<+1345>-13:45", "<-045602>4:56:02"}) {
    SCOPED_TRACE(tz);
    ScopedZone zone(tz);
    Result<Time> t = readTimestamp(plus2);
    ASSERT_EQ(Text(t.status()), "ok");
    EXPECT_EQ(TimeOfDay(*t), "11:30:00");
  }
}

TEST(TimeOfDay, Examples) {
  ScopedZone zone("<+02>-2");
  EXPECT_EQ(TimeOfDay(Time{}), "00:00:00");
  // The nanoseconds are dropped, not rounded up into the next second.
  EXPECT_EQ(TimeOfDay(Time::Utc(kJan15, 999'999'999)), "09:30:00");
  EXPECT_EQ(TimeOfDay(Time::Fixed(kJan15, 0, -(4 * 3600 + 56 * 60 + 2))),
            "04:33:58");
  EXPECT_EQ(TimeOfDay(Time::Local(kJan15)), "11:30:00");
  // Before year 1 the clock still runs forwards within the day.
  EXPECT_EQ(TimeOfDay(Time::Utc(-1)), "23:59:59");
}

TEST(TimeOfDay, SecondsNearTheLimitsDoNotOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Adding the offset to the seconds as they stand would overflow int64_t, so the expected values
  // come from reducing both to a day first. The largest count leaves 55807 s (15:30:07) and 32767
  // minutes leave 65220 s; together that is 121027 s, less one day 34627 s, or 09:37:07.
  EXPECT_EQ(TimeOfDay(Time::Fixed(kMax, 0, 32767 * 60)), "09:37:07");
  EXPECT_EQ(TimeOfDay(Time::Fixed(kMin, 0, -32768 * 60)), "14:21:52");
  EXPECT_EQ(TimeOfDay(Time::Utc(kMax)), "15:30:07");
  // The local zone cannot tell an offset that far out; it counts as 0.
  ScopedZone zone("<+02>-2");
  EXPECT_EQ(TimeOfDay(Time::Local(kMin)), "08:29:52");
  EXPECT_EQ(Hex(*writeTimestamp(Time::Utc(kMax))),
            "01 7f ff ff ff ff ff ff ff 00 00 00 00 ff ff");
}

}  // namespace
}  // namespace chatrpc::codec
