// Values written by one end of the library read back by the other, as the
// service and the client exchange them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/records.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using chat::Message;
using rpc::Response;

// The expected bytes are the length 3, id 1 doubled to 02, a zero delta, and the value. No
// description precedes them, since the type is predefined.
TEST(RoundTrip, BooleanReplyBytes) {
  for (bool v : {true, false}) {
    StringSink sink;
    ValueEncoder enc(sink);
    ASSERT_TRUE(enc.WriteValue(v).ok());
    EXPECT_EQ(::chatrpc::testutil::Hex(sink.data),
              v ? "03 02 00 01" : "03 02 00 00");
    StringSource src(sink.data);
    ValueDecoder dec(src);
    // Starts as the opposite, so a read that left the holder untouched would be caught.
    bool got = !v;
    ASSERT_TRUE(dec.ReadValue(got).ok());
    EXPECT_EQ(got, v);
  }
}

TEST(RoundTrip, ServiceReplyWithHistory) {
  // The last offset is 1172 seconds, not a whole number of minutes, so an encoding in minutes
  // alone would lose its 32 seconds.
  const std::vector<Message> history = {
      {"SYSTEM", "bob joined the chat", Time::Fixed(63'873'000'000, 0, 7200)},
      {"bob", "hello\nthere", Time::Utc(63'873'000'005, 999'999'999)},
      {"", "", Time::Fixed(63'873'000'010, 5, 19 * 60 + 32)},
  };
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_TRUE(enc.WriteValue(Response{"ChatServer.Join", 0, ""}).ok());
  ASSERT_TRUE(enc.WriteValue(history).ok());
  ASSERT_TRUE(
      enc.WriteValue(Response{"ChatServer.GetMessages", 7, "boom"}).ok());
  ASSERT_TRUE(enc.WriteValue(std::vector<Message>{}).ok());

  StringSource src(sink.data);
  ValueDecoder dec(src);
  Response r;
  std::vector<Message> got;
  ASSERT_TRUE(dec.ReadValue(r).ok());
  EXPECT_EQ(r, (Response{"ChatServer.Join", 0, ""}));
  Status s = dec.ReadValue(got);
  ASSERT_TRUE(s.ok()) << s.text();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].UserID, "SYSTEM");
  EXPECT_EQ(TimeOfDay(got[0].Timestamp), TimeOfDay(history[0].Timestamp));
  EXPECT_EQ(got[0].Timestamp.OffsetSeconds(), 7200);
  EXPECT_EQ(got[1], history[1]);
  EXPECT_EQ(got[2].Timestamp.OffsetSeconds(), 19 * 60 + 32);
  r = {};
  ASSERT_TRUE(dec.ReadValue(r).ok());
  EXPECT_EQ(r.Error, "boom");
  // An empty list is still a value in the stream and has to be consumed before the end is reached.
  ASSERT_TRUE(dec.SkipValue().ok());
  EXPECT_EQ(dec.SkipValue().text(), "EOF");
}

// A holder or value reference passed on by copy still names the original
// object, not a reference object of its own.
TEST(RoundTrip, ReferencesCopyAsReferences) {
  bool flag = false;
  HolderRef holder(flag);
  // As `holder` is not const, a constructor template taking T& would be preferred to the copy
  // constructor and would wrap `holder` itself. Checking the pointer against &flag rules that out.
  HolderRef copy = holder;
  EXPECT_EQ(copy.ptr, &flag);
  EXPECT_EQ(copy.type, &TypeOf<bool>::Get());
  const ValueRef value(flag);
  ValueRef valueCopy = value;
  EXPECT_EQ(valueCopy.ptr, &flag);

  StringSource src(::chatrpc::testutil::Unhex("03 02 00 01"));
  ValueDecoder dec(src);
  // Reading through the copy must write to `flag`, the object both references name.
  ASSERT_TRUE(dec.ReadValue(copy).ok());
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace chatrpc::codec
