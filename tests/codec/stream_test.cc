// The reader's loop over messages and its failures: framing, the end of the
// stream at every byte, malformed values, hostile counts and nesting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/records.h"
#include "tests/codec/alloc_probe.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using testutil::P;

using chat::Message;
using rpc::Request;
using rpc::Response;

using ::chatrpc::testutil::Hex;
using ::chatrpc::testutil::Unhex;
using testutil::Body;
using testutil::Frame;
using testutil::ListDesc;
using testutil::RecordDesc;
using testutil::SelfDesc;
using testutil::Text;

// The service's descriptions, under ids of its own choosing.
std::string ServiceResponseDesc() {
  return Frame(RecordDesc(70, "Response",
                          {{"ServiceMethod", 6}, {"Seq", 3}, {"Error", 6}}));
}
std::string ServiceMessageListDescs() {
  return Frame(ListDesc(71, "", 72)) +
         Frame(RecordDesc(72, "Message",
                          {{"UserID", 6}, {"Content", 6}, {"Timestamp", 73}})) +
         Frame(SelfDesc(73, "Time", testutil::Alt::kSelf));
}

Status ReadResponse(ValueDecoder& dec) {
  Response r;
  return dec.ReadValue(r);
}
Status ReadMessages(ValueDecoder& dec) {
  std::vector<Message> m;
  return dec.ReadValue(m);
}
Status ReadBool(ValueDecoder& dec) {
  bool b = false;
  return dec.ReadValue(b);
}

struct StreamCase {
  std::string_view name;
  std::string wire;
  std::function<Status(ValueDecoder&)> read;
  std::string want;
};

TEST(ValueDecoder, FailureRows) {
  const std::string resp = ServiceResponseDesc();
  const std::string msgs = ServiceMessageListDescs();
  const StreamCase cases[] = {
      {"nothing at all", "", ReadResponse, "EOF"},
      {"empty body", Unhex("00"), ReadBool, "EOF"},
      {"ends after a description", resp, ReadResponse, "unexpected EOF"},
      {"ends inside a count", Unhex("fe 01"), ReadBool, "unexpected EOF"},
      {"ends inside a body", Unhex("05 02 00"), ReadBool, "unexpected EOF"},
      {"count of 2^33", Unhex("fb 02 00 00 00 00"), ReadBool,
       "invalid message length"},
      {"largest count", Unhex("f8 ff ff ff ff ff ff ff ff"), ReadBool,
       "invalid message length"},
      {"count begins with 80", Unhex("80 02 00 01"), ReadBool,
       P("encoded unsigned integer out of range")},
      {"count begins with f7", Unhex("f7 02 00 01"), ReadBool,
       P("encoded unsigned integer out of range")},
      {"value begins with f7", Unhex("03 02 00 f7"), ReadBool,
       P("encoded unsigned integer out of range")},
      {"value longer than the message", Unhex("05 02 00 fd 01 02"), ReadBool,
       P(UintTooLongText(3, 2))},
      {"description with bytes after it",
       Frame(Body().Raw(RecordDesc(70, "Response", {{"Seq", 3}})).Raw("\x01")),
       ReadResponse, "extra data in buffer"},
      {"singleton with delta 1", Unhex("03 02 01 01"), ReadBool,
       P("decode: corrupted data: non-zero delta for singleton")},
      {"negative field delta",
       resp + Frame(Body().Int(70).Raw(Unhex("f8 80 00 00 00 00 00 00 00 00"))),
       ReadResponse, P("decode: corrupted data: negative delta")},
      {"negative field delta while skipping",
       Frame(RecordDesc(70, "R", {{"Kind", 71}, {"Seq", 3}})) +
           Frame(RecordDesc(71, "Kind", {{"A", 2}})) +
           Frame(Body().Int(70).Raw(Unhex("01 f8 80 00 00 00 00 00 00 00"))),
       ReadResponse, P("ignore decode: corrupted data: negative delta")},
      {"field number past the description",
       resp + Frame(Body().Int(70).Raw(Unhex("04 00"))), ReadResponse,
       P("bad data: field numbers out of bounds")},
      {"list longer than its message",
       msgs + Frame(Body().Int(71).Raw(Unhex("00 03 01 01 61 00"))),
       ReadMessages, P(ListTooLongText(3))},
      {"list count of 2^64-1",
       msgs + Frame(Body().Int(71).Raw(Unhex("00 f8 ff ff ff ff ff ff ff ff"))),
       ReadMessages, P(ListTooLongText(UINT64_MAX))},
      {"text longer than its message",
       resp + Frame(Body().Int(70).Raw(Unhex("01 05 61 62"))), ReadResponse,
       P(ByteCountTooLongText(5, 2))},
      {"timestamp too short",
       msgs + Frame(Body().Int(71).Raw(Unhex("00 01 03 01 02 00"))),
       ReadMessages, "readTimestamp: invalid length"},
      {"timestamp empty",
       msgs + Frame(Body().Int(71).Raw(Unhex("00 01 03 00 00"))), ReadMessages,
       "readTimestamp: no data"},
      {"timestamp count past the message",
       msgs + Frame(Body().Int(71).Raw(Unhex("00 01 03 0f 01 00"))),
       ReadMessages, P(ByteCountTooLongText(15, 2))},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.wire);
    ValueDecoder dec(src);
    EXPECT_EQ(Text(c.read(dec)), c.want);
  }
}

TEST(ValueDecoder, RecordWithoutTerminatorEndsWithTheMessage) {
  StringSource src(ServiceResponseDesc() +
                   Frame(Body().Int(70).Raw(Unhex("02 07"))) +
                   Frame(Body().Int(70).Raw(Unhex("03 01 78"))));
  ValueDecoder dec(src);
  Response r{"keep", 1, "keep"};
  ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
  EXPECT_EQ(r, (Response{"keep", 7, "keep"}));
  ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
  EXPECT_EQ(r, (Response{"keep", 7, "x"}));
}

TEST(ValueDecoder, BytesAfterAValueAreDropped) {
  StringSource src(Unhex("06 02 00 01 61 62 63  03 02 00 00"));
  ValueDecoder dec(src);
  bool b = false;
  ASSERT_EQ(Text(dec.ReadValue(b)), "ok");
  EXPECT_TRUE(b);
  ASSERT_EQ(Text(dec.ReadValue(b)), "ok");
  EXPECT_FALSE(b);
  EXPECT_EQ(Text(dec.ReadValue(b)), "EOF");
}

// A reply exchange as the service writes it, cut after every byte: the
// read fails with "EOF" exactly where a value's first message would start,
// with "unexpected EOF" everywhere else, never reads past what it was given,
// and never takes a cut value for a whole one.
TEST(ValueDecoder, StreamCutAtEachByte) {
  StringSink sink;
  ValueEncoder enc(sink);
  std::vector<std::size_t> boundaries = {0};
  auto put = [&](ValueRef v) {
    ASSERT_EQ(Text(enc.WriteValue(v)), "ok");
    boundaries.push_back(sink.data.size());
  };
  const std::vector<Message> history = {
      {"SYSTEM", "alice joined", Time::Fixed(63'873'000'000, 5, 7200)},
      {"bob", std::string(300, 'b'), Time::Utc(63'873'000'001)},
  };
  put(Response{"ChatServer.Join", 0, ""});
  put(history);
  put(Response{"ChatServer.SendMessage", 1, "no"});
  put(true);
  const std::string& full = sink.data;
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " cut " +
                   std::to_string(cut));
      std::unique_ptr<ByteSource> src;
      if (chunk == 0) {
        src = std::make_unique<StringSource>(full.substr(0, cut));
      } else {
        src = std::make_unique<testutil::TrickleSource>(full.substr(0, cut),
                                                        chunk);
      }
      ValueDecoder dec(*src);
      Response r;
      std::vector<Message> got;
      bool b = false;
      Status s;
      int read = 0;
      for (; read < 4 && s.ok(); ++read) {
        switch (read) {
          case 0:
          case 2:
            s = dec.ReadValue(r);
            break;
          case 1:
            s = dec.ReadValue(got);
            break;
          case 3:
            s = dec.ReadValue(b);
            break;
        }
      }
      ASSERT_FALSE(s.ok());
      // The value that failed is the one whose bytes the cut falls in.
      const int failed = read - 1;
      EXPECT_GE(cut, boundaries[failed]);
      EXPECT_LT(cut, boundaries[failed + 1]);
      EXPECT_EQ(s.text(), cut == boundaries[failed] ? "EOF" : "unexpected EOF");
    }
  }
}

class FailingSink : public ByteSink {
 public:
  Status Write(std::string_view) override {
    return Status::Error("write tcp: broken pipe");
  }
};
class FailingSource : public ByteSource {
 public:
  Status Read(char*, std::size_t, std::size_t*) override {
    return Status::Error("read tcp: connection reset by peer");
  }
};

TEST(ValueStream, SinkAndSourceFailuresPassUnchanged) {
  FailingSink sink;
  ValueEncoder enc(sink);
  EXPECT_EQ(Text(enc.WriteValue(true)), "write tcp: broken pipe");
  FailingSource src;
  ValueDecoder dec(src);
  EXPECT_EQ(Text(dec.SkipValue()), "read tcp: connection reset by peer");
}

TEST(ValueEncoder, RefusesAnAbsentValue) {
  StringSink sink;
  ValueEncoder enc(sink);
  std::optional<Request> none;
  EXPECT_EQ(Text(enc.WriteValue(none)), P("cannot encode nil value"));
  EXPECT_EQ(sink.data, "");
  std::vector<std::optional<std::string>> holes = {"a", std::nullopt};
  EXPECT_EQ(Text(enc.WriteValue(holes)), P("cannot encode nil value"));
  // The list's description went out; its value did not.
  Result<std::size_t> whole = CompleteValuesSize(sink.data, 1);
  ASSERT_EQ(Text(whole.status()), "ok");
  EXPECT_EQ(*whole, 0u);
  sink.data.clear();
  std::optional<bool> yes = true;
  ASSERT_EQ(Text(enc.WriteValue(yes)), "ok");
  EXPECT_EQ(Hex(sink.data), "03 02 00 01");
}

// A count announced far beyond the bytes that arrive claims no more memory
// than a read piece (10 MiB), and no list room beyond the message.
TEST(ValueDecoder, HugeAnnouncedSizesClaimNoMemory) {
  const std::size_t kBound = (10u << 20) + 4096;
  struct Case {
    std::string_view name;
    std::string wire;
    std::string want;
  };
  const Case cases[] = {
      {"body of 2^33-1 bytes, 3 arrive", Unhex("fb 01 ff ff ff ff 02 00 01"),
       "unexpected EOF"},
      {"body of 100 MiB, 3 arrive", Unhex("fc 06 40 00 00 02 00 01"),
       "unexpected EOF"},
      {"list of 2^40 messages",
       ServiceMessageListDescs() +
           Frame(Body().Int(71).Raw(Unhex("00 fa 01 00 00 00 00 00 00"))),
       P(ListTooLongText(1099511627776))},
      {"text of 2^32 bytes",
       ServiceResponseDesc() +
           Frame(Body().Int(70).Raw(Unhex("01 fb 01 00 00 00 00 61"))),
       P(ByteCountTooLongText(4294967296, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{0}, std::size_t{4096}}) {
      std::unique_ptr<ByteSource> src;
      if (chunk == 0) {
        src = std::make_unique<StringSource>(c.wire);
      } else {
        src = std::make_unique<testutil::TrickleSource>(c.wire, chunk);
      }
      ValueDecoder dec(*src);
      testutil::StartAllocProbe();
      Status s = dec.SkipValue();
      const testutil::AllocStats stats = testutil::StopAllocProbe();
      EXPECT_EQ(Text(s), c.want);
      EXPECT_LE(stats.largest, kBound);
    }
  }
}

TEST(ValueDecoder, LimitsRefuseLargeMessagesUpFront) {
  StringSource src(Unhex("ff 80") + std::string(128, '\0'));
  ValueDecoder dec(src, DecoderLimits{.maxMessage = 128});
  EXPECT_EQ(Text(dec.SkipValue()), "invalid message length");
}

// A chain of list types, each the element of the one before, n deep.
std::string ListChain(int n) {
  std::string wire;
  for (int i = 0; i < n; ++i) {
    wire += Frame(ListDesc(64 + i, "", i + 1 < n ? 64 + i + 1 : kStringId));
  }
  return wire;
}

TEST(ValueDecoder, DeeplyNestedDescriptionsFail) {
  // Prepared on a thread with the default stack, as the reading thread is.
  std::string text;
  std::thread reader([&] {
    StringSource src(ListChain(20'000) +
                     Frame(Body().Int(64).Raw(Unhex("00 00"))));
    ValueDecoder dec(src);
    text = Text(dec.SkipValue());
  });
  reader.join();
  EXPECT_EQ(text, "invalid nesting depth");
}

// Just inside the bound, the types prepare and the value skips, on a thread
// with the default stack as the reading thread has.
TEST(ValueDecoder, ValueNestedNearTheBoundSkips) {
  constexpr int kDepth = 9'990;
  // The value: one element at each level, a text at the bottom.
  Body value;
  value.Int(64).Uint(0);
  for (int i = 0; i < kDepth; ++i) value.Uint(1);
  value.Text("deep");
  std::string first, second;
  bool b = false;
  std::thread reader([&] {
    StringSource src(ListChain(kDepth) + Frame(value.str()) +
                     Unhex("03 02 00 01"));
    ValueDecoder dec(src);
    first = Text(dec.SkipValue());
    second = Text(dec.ReadValue(b));
  });
  reader.join();
  EXPECT_EQ(first, "ok");
  EXPECT_EQ(second, "ok");
  EXPECT_TRUE(b);
}

// A record that holds a list of itself: its description is shallow, but a
// value can nest as deep as its bytes allow. Skipping it stops at the depth
// bound; under the address sanitizer the walk used to run off an 8 MiB
// thread stack before it got there.
TEST(ValueDecoder, DeeplyNestedValueFailsBeforeTheStackEnds) {
  const std::string descs = Frame(RecordDesc(64, "Node", {{"Kids", 65}})) +
                            Frame(ListDesc(65, "", 64));
  Body value;
  value.Int(64);
  for (int i = 0; i < 100'000; ++i) value.Raw(Unhex("01 01"));  // Kids: 1
  std::string text;
  std::thread reader([&] {
    StringSource src(descs + Frame(value.str()));
    ValueDecoder dec(src);
    text = Text(dec.SkipValue());
  });
  reader.join();
  EXPECT_EQ(text, "invalid nesting depth");
}

}  // namespace
}  // namespace chatrpc::codec

namespace chatrpc::codec {
namespace {

// A delta just below 2^63 after field 1 took the field number past the
// largest signed value: it wrapped negative and indexed before the plan.
TEST(ValueDecoder, FieldDeltaOverflowIsOutOfBounds) {
  const std::string wire =
      ServiceResponseDesc() +
      Frame(Body().Int(70).Raw(
          Unhex("01 01 61 01 01 f8 7f ff ff ff ff ff ff ff 01 01 62 00")));
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipped" : "decoded");
    StringSource src(wire);
    ValueDecoder dec(src);
    Response r;
    EXPECT_EQ(Text(skip ? dec.SkipValue() : dec.ReadValue(r)),
              P("bad data: field numbers out of bounds"));
  }
}

}  // namespace
}  // namespace chatrpc::codec
