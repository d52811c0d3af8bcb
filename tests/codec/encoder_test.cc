// The encoder's record loop and its message buffer: field deltas after
// left-out fields, every place where the buffer has to grow, and a failure in
// the middle of a list. Values are checked against bytes built by hand from
// the primitive forms (tests/codec/wire_builder.h), not read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "codec/detail/timestamp.h"
#include "codec/internal/descriptions.h"
#include "rpc/records.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using testutil::IdOf;
using testutil::Written;

using chat::Message;
using rpc::Request;
using rpc::Response;

using ::chatrpc::testutil::Hex;
using testutil::Body;
using testutil::Frame;
using testutil::Text;

// 2025-01-15 09:30:00 UTC.
constexpr int64_t kJan15 = 63'872'530'200;

// The bytes of a Time field's value: its byte count and its form.
std::string TimeField(const Time& t) {
  Result<std::string> form = writeTimestamp(t);
  EXPECT_TRUE(form.ok());
  std::string out(1, static_cast<char>(form->size()));
  return out + *form;
}

// A Message record, fields left out when zero, deltas counted from -1.
void PutMessage(Body& b, const Message& m) {
  int64_t last = -1;
  if (!m.UserID.empty()) {
    b.Delta(1).Text(m.UserID);
    last = 0;
  }
  if (!m.Content.empty()) {
    b.Delta(static_cast<uint64_t>(1 - last)).Text(m.Content);
    last = 1;
  }
  if (!m.Timestamp.IsZero()) {
    b.Delta(static_cast<uint64_t>(2 - last)).Raw(TimeField(m.Timestamp));
  }
  b.End();
}

std::string MessagesValue(const std::vector<Message>& list) {
  Body b;
  b.Int(IdOf<std::vector<Message>>()).Uint(0).Uint(list.size());
  for (const Message& m : list) PutMessage(b, m);
  return Frame(b);
}

// Each case leaves out a different set of fields, so the deltas after them
// differ; a zone other than UTC takes the longer timestamp form.
struct MessageCase {
  std::string_view name;
  Message message;
};
const MessageCase kMessageCases[] = {
    {"all fields", {"alice", "hi", Time::Utc(kJan15, 5)}},
    {"no user: content is delta 2", {"", "hi", Time::Utc(kJan15)}},
    {"only the time: delta 3", {"", "", Time::Utc(kJan15)}},
    {"no content: time is delta 2", {"bob", "", Time::Utc(kJan15)}},
    {"only the user", {"bob", "", Time{}}},
    {"nothing", {"", "", Time{}}},
    {"fixed offset, whole minutes", {"a", "b", Time::Fixed(kJan15, 0, 7200)}},
    {"fixed offset with seconds",
     {"a", "b", Time::Fixed(kJan15, 0, 19 * 60 + 32)}},
    {"utc instant of second 0 in another zone is not zero",
     {"", "", Time::Fixed(0, 0, 3600)}},
};

TEST(ValueEncoder, MessageFieldsLeftOutShiftTheDeltas) {
  for (const MessageCase& c : kMessageCases) {
    SCOPED_TRACE(c.name);
    const std::string wire = Written(std::vector<Message>{c.message});
    EXPECT_THAT(Hex(wire), testing::EndsWith(Hex(MessagesValue({c.message}))));
  }
}

// Deltas across fields of other kinds: Response is {ServiceMethod, Seq,
// Error}; with the text before it empty, Seq is delta 2.
TEST(ValueEncoder, DeltaAfterAnEmptyTextBeforeAnInteger) {
  Body b;
  b.Int(IdOf<Response>()).Delta(2).Uint(300).Delta(1).Text("boom").End();
  EXPECT_THAT(Hex(Written(Response{"", 300, "boom"})),
              testing::EndsWith(Hex(Frame(b))));
}

// The buffer starts small: a list whose texts outgrow it at every field
// kind's room check (text, time, record end, count), and one text far larger
// than the buffer, must come out whole.
TEST(ValueEncoder, GrowsTheBufferAtEveryKindOfField) {
  std::vector<Message> list;
  for (int i = 0; i < 300; ++i) {
    list.push_back({"user" + std::to_string(i), std::string(i * 7 % 600, 'x'),
                    Time::Utc(kJan15 + i, i)});
  }
  list.push_back({"", std::string(100'000, 'y'), Time{}});
  list.push_back({"z", "", Time::Fixed(kJan15, 1, 19 * 60 + 32)});
  const std::string wire = Written(list);
  const std::string want = MessagesValue(list);
  ASSERT_GE(wire.size(), want.size());
  EXPECT_TRUE(wire.ends_with(want));
}

// A second value after a big one starts from an empty body: nothing of the
// first is left in front of it, whether the grown buffer was kept or given
// back (ReleaseBuffer) in between, and a large value after the release grows
// it again. An encoder released before its first value writes it whole.
TEST(ValueEncoder, NextValueAfterAGrownBufferStartsClean) {
  const std::vector<Message> big(
      200, {"u", std::string(500, 'c'), Time::Utc(kJan15)});
  const std::vector<Message> small = {{"al", "hi", Time{}}};
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "kept");
    StringSink sink;
    ValueEncoder enc(sink);
    if (release) enc.ReleaseBuffer();
    ASSERT_EQ(Text(enc.WriteValue(big)), "ok");
    if (release) enc.ReleaseBuffer();
    sink.data.clear();
    ASSERT_EQ(Text(enc.WriteValue(small)), "ok");
    EXPECT_EQ(Hex(sink.data), Hex(MessagesValue(small)));
    if (release) enc.ReleaseBuffer();
    sink.data.clear();
    ASSERT_EQ(Text(enc.WriteValue(big)), "ok");
    EXPECT_EQ(Hex(sink.data), Hex(MessagesValue(big)));
  }
}

// A time the form cannot carry, in the middle of a list, fails the value with
// the timestamp's text; none of the value reaches the sink, and the encoder
// writes the next value whole.
TEST(ValueEncoder, TimeZoneFailureMidListWritesNothingOfTheValue) {
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_EQ(Text(enc.WriteValue(std::vector<Message>{})), "ok");
  sink.data.clear();
  const std::vector<Message> bad = {
      {"a", "one", Time::Utc(kJan15)},
      {"b", "two", Time::Fixed(kJan15, 0, -90)},  // minutes -1: not writable
      {"c", "three", Time::Utc(kJan15)},
  };
  EXPECT_EQ(Text(enc.WriteValue(bad)), kTimestampZoneOffset);
  EXPECT_EQ(sink.data, "");
  const std::vector<Message> good = {{"d", "four", Time::Utc(kJan15)}};
  ASSERT_EQ(Text(enc.WriteValue(good)), "ok");
  EXPECT_EQ(Hex(sink.data), Hex(MessagesValue(good)));
}

// A list of optional records: the loop over records is not the one over
// values, and an absent element fails with the nil text.
TEST(ValueEncoder, ListsOfRecordsInsideRecordsAndOptionals) {
  std::vector<std::optional<Request>> list = {Request{"A.b", 1},
                                              Request{"", 0}};
  Body b;
  b.Int(IdOf<std::vector<std::optional<Request>>>()).Uint(0).Uint(2);
  b.Delta(1).Text("A.b").Delta(1).Uint(1).End();
  b.End();
  EXPECT_THAT(Hex(Written(list)), testing::EndsWith(Hex(Frame(b))));
  list.push_back(std::nullopt);
  StringSink sink;
  ValueEncoder enc(sink);
  EXPECT_EQ(Text(enc.WriteValue(list)),
            std::string(kPrefix) + std::string(kNilValue));
}

}  // namespace
}  // namespace chatrpc::codec
