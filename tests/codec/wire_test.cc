// The primitive byte forms and the smallest values, each checked against
// bytes written out by hand, in both directions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "rpc/records.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using chat::Message;
using rpc::Request;

using ::chatrpc::testutil::Hex;
using ::chatrpc::testutil::Unhex;
using testutil::Frame;
using testutil::ReadFrom;
using testutil::Text;
using testutil::Written;

struct UintCase {
  uint64_t value;
  std::string_view hex;
};
// Values up to 127 take one byte. Larger ones start with the negated count of the bytes that
// follow, big-endian and without leading zeros: 300 is 01 2c, two bytes, so the first byte is -2,
// or fe.
const UintCase kUintCases[] = {
    {0, "00"},
    {7, "07"},
    {127, "7f"},
    {128, "ff 80"},
    {255, "ff ff"},
    {256, "fe 01 00"},
    {300, "fe 01 2c"},
    {65535, "fe ff ff"},
    {65536, "fd 01 00 00"},
    {std::numeric_limits<uint64_t>::max(), "f8 ff ff ff ff ff ff ff ff"},
};

TEST(Wire, UnsignedTable) {
  for (const UintCase& c : kUintCases) {
    SCOPED_TRACE(c.hex);
    // Top level: the uint id 3 (signed 06), the singleton delta, the value.
    const std::string body = "06 00 " + std::string(c.hex);
    const std::string want = Frame(Unhex(body));
    EXPECT_EQ(Hex(Written(c.value)), Hex(want));
    // No value in the table is 1, so a reader that left the holder untouched would fail, even for
    // 0.
    uint64_t got = 1;
    ASSERT_EQ(Text(ReadFrom(want, got)), "ok");
    EXPECT_EQ(got, c.value);
  }
}

// The writer uses the shortest form, but the reader must also take a padded one: fe 00 05 is 5 in
// two bytes. The second read starts with 5 in the holder, so the 0 has to be stored.
TEST(Wire, UnsignedWithLeadingZerosReads) {
  uint64_t got = 0;
  ASSERT_EQ(Text(ReadFrom(Unhex("05 06 00 fe 00 05"), got)), "ok");
  EXPECT_EQ(got, 5u);
  ASSERT_EQ(Text(ReadFrom(Unhex("0b 06 00 f8 00 00 00 00 00 00 00 00"), got)),
            "ok");
  EXPECT_EQ(got, 0u);
}

struct IntCase {
  int64_t value;
  std::string_view hex;
};
// A signed value is shifted left one bit and sent as unsigned. A negative one is complemented
// first and gets the low bit set: -65 becomes 64, then 129, written ff 81. This way the smallest
// int64_t fits without overflow.
const IntCase kIntCases[] = {
    {0, "00"},
    {1, "02"},
    {-1, "01"},
    {2, "04"},
    {-2, "03"},
    {63, "7e"},
    {-64, "7f"},
    {64, "ff 80"},
    {-65, "ff 81"},
    {-129, "fe 01 01"},
    {1000, "fe 07 d0"},
    {std::numeric_limits<int64_t>::max(), "f8 ff ff ff ff ff ff ff fe"},
    {std::numeric_limits<int64_t>::min(), "f8 ff ff ff ff ff ff ff ff"},
};

TEST(Wire, SignedTable) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.hex);
    // The int id 2 is signed 04.
    const std::string want = Frame(Unhex("04 00 " + std::string(c.hex)));
    EXPECT_EQ(Hex(Written(c.value)), Hex(want));
    int64_t got = 7;
    ASSERT_EQ(Text(ReadFrom(want, got)), "ok");
    EXPECT_EQ(got, c.value);
  }
}

TEST(Wire, AnyNonZeroBooleanIsTrue) {
  for (std::string_view value : {"01", "02", "7f", "ff 80"}) {
    SCOPED_TRACE(value);
    bool got = false;
    // Frame works out the byte count, since the last value takes two bytes and the others one.
    ASSERT_EQ(Text(ReadFrom(Frame(Unhex("02 00 " + std::string(value))), got)),
              "ok");
    EXPECT_TRUE(got);
  }
}

TEST(Wire, TextIsCountAndBytes) {
  EXPECT_EQ(Hex(Written(std::string("Hello"))), "08 0c 00 05 48 65 6c 6c 6f");
  // At the top level an empty text is still sent, as a count of 0; inside a record a zero field is
  // left out.
  EXPECT_EQ(Hex(Written(std::string())), "03 0c 00 00");
}

// Ids: Request 64 (ff 80), Message 65 (ff 82), Time 66.
TEST(Wire, AllZeroRecordIsOneByte) {
  // The value message is three bytes: the id in two and the 00 that ends the record with no field
  // written. The ids are literal here, so the test relies on Request and Message holding 64 and 65
  // in this process.
  EXPECT_THAT(Hex(Written(Request{})), testing::EndsWith("00 00 03 ff 80 00"));
  EXPECT_THAT(Hex(Written(Message{})), testing::EndsWith("03 ff 82 00"));
  const std::string wire =
      Frame(testutil::RecordDesc(
          65, "Message", {{"UserID", 6}, {"Content", 6}, {"Timestamp", 66}})) +
      Frame(testutil::SelfDesc(66, "Time", testutil::Alt::kSelf)) +
      Unhex("03 ff 82 00");
  Message got;
  ASSERT_EQ(Text(ReadFrom(wire, got)), "ok");
  EXPECT_EQ(got, Message{});
}

TEST(Wire, MessageWithEmptyContentWritesOnlyUserID) {
  const std::string wire = Written(Message{"alice", "", Time{}});
  // The count 0a covers the id (2), the delta to the first field (1), the text with its count (6)
  // and the closing 00 (1).
  EXPECT_THAT(Hex(wire), testing::EndsWith("0a ff 82 01 05 61 6c 69 63 65 00"));
}

TEST(Wire, EmptyListAtTopLevel) {
  // The id is asked for rather than written out, so this test does not depend on which types were
  // registered earlier.
  const TypeId listId =
      internal::Register(TypeOf<std::vector<Message>>::Get()).id;
  testutil::Body body;
  // The first 00 is the singleton delta, the second the element count.
  body.Int(listId).Raw(Unhex("00 00"));
  EXPECT_THAT(Hex(Written(std::vector<Message>{})),
              testing::EndsWith(Hex(Frame(body.str()))));
}

}  // namespace
}  // namespace chatrpc::codec

namespace chatrpc::codec {
namespace {

// Ids belong to the process, descriptions to the stream: a second
// connection describes Request again, under the same id 64.
TEST(ValueEncoder, SecondConnectionDescribesAgainUnderTheSameIds) {
  std::string first, second;
  for (std::string* out : {&first, &second}) {
    StringSink sink;
    ValueEncoder enc(sink);
    ASSERT_EQ(Text(enc.WriteValue(Request{"ChatServer.Join", 0})), "ok");
    *out = sink.data;
  }
  EXPECT_EQ(Hex(second), Hex(first));
  // 2e counts 46 bytes of description, 7f is -64, 03 selects the record alternative, and 01 01 07
  // leads through the identity to the seven letters of the name.
  EXPECT_THAT(Hex(second), testing::StartsWith("2e 7f 03 01 01 07 52 65 71"));
}

}  // namespace
}  // namespace chatrpc::codec
