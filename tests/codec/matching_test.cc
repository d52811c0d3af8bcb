// A service with types of its own, written by hand: its own ids (which reuse
// the numbers of the client's), fields of every kind, fields left out and in
// another order. The client's records are matched by field name, everything
// else is skipped, and mismatches are refused with their texts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/records.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using testutil::P;

using chat::Message;
using rpc::Response;

using ::chatrpc::testutil::Unhex;
using testutil::Alt;
using testutil::ArrayDesc;
using testutil::Body;
using testutil::Frame;
using testutil::ListDesc;
using testutil::MapDesc;
using testutil::RecordDesc;
using testutil::SelfDesc;
using testutil::Text;
using testutil::TimeBytes;

// 2025-01-15 09:30:00 UTC.
constexpr int64_t kJan15 = 63'872'530'200;

// The service's ids. 64 to 66 mean other things than on the client's side.
enum : TypeId {
  // Ids travel in the signed form, which doubles a positive number: 64 goes out as 128, the bytes
  // `ff 80` in the raw rows further down.
  kSvcTime = 64,
  kSvcResponse = 65,
  kSvcMessage = 66,
  kSvcMessages = 67,
  kSvcMap = 68,    // text -> signed
  kSvcArray = 69,  // two floats
  kSvcNested = 70,
  kSvcStrings = 71,
  kSvcByteForm = 72,
  kSvcTextForm = 73,
  kSvcPoint = 74,  // described inside a dynamically typed value
};

// Each description is a message of its own and comes before the values. The response names ids
// such as kSvcMap that are described only in later frames, and the message list precedes its
// element, so references can resolve only once the descriptions are in. kSvcPoint is absent
// because FullResponse describes it inside its Any value; describing it here as well would make
// that one a duplicate.
std::string ServiceDescriptions() {
  return Frame(SelfDesc(kSvcTime, "Time", Alt::kSelf)) +
         Frame(RecordDesc(kSvcResponse, "rpc.Response",
                          {{"Error", 6},
                           {"Float", 4},
                           {"Complex", 7},
                           {"Blob", 5},
                           {"Seq", 3},
                           {"Map", kSvcMap},
                           {"Array", kSvcArray},
                           {"Any", 8},
                           {"Nested", kSvcNested},
                           {"Strings", kSvcStrings},
                           {"lower", 6},
                           {"ServiceMethod", 6},
                           {"Signed", 2},
                           {"Bool", 1},
                           {"Bin", kSvcByteForm},
                           {"Txt", kSvcTextForm},
                           {"When", kSvcTime}})) +
         Frame(MapDesc(kSvcMap, "map[string]int", 6, 2)) +
         Frame(ArrayDesc(kSvcArray, "[2]float64", 4, 2)) +
         Frame(RecordDesc(kSvcNested, "Nested", {{"A", 2}})) +
         Frame(ListDesc(kSvcStrings, "[]string", 6)) +
         Frame(SelfDesc(kSvcByteForm, "big.Int", Alt::kByteForm)) +
         Frame(SelfDesc(kSvcTextForm, "net.IP", Alt::kText)) +
         Frame(ListDesc(kSvcMessages, "", kSvcMessage)) +
         Frame(RecordDesc(kSvcMessage, "chat.Message",
                          {{"Timestamp", kSvcTime},
                           {"Likes", 3},
                           {"Content", 6},
                           {"Meta", kSvcMap},
                           {"UserID", 6}}));
}

// A Response value with every field present.
std::string FullResponse() {
  // Each Delta(1) steps to the next field of the kSvcResponse description, so the lines below must
  // keep the order of its seventeen fields. Leaving one out means raising the following delta to
  // 2.
  Body b;
  b.Int(kSvcResponse);
  b.Delta(1).Text("boom");                                // Error
  // A float is sent with its bytes reversed, as an unsigned number: 17.0 is 4031 followed by
  // zeros, which reverses to 3140, and `fe` announces two bytes.
  b.Delta(1).Raw(Unhex("fe 31 40"));                      // Float 17.0
  // Real part, then imaginary part, each in the float form. -2.0 is c000 and zeros, reversed c0;
  // that is above 127, so it needs the `ff` one-byte prefix.
  b.Delta(1).Raw(Unhex("fe f0 3f ff c0"));                // Complex 1.0-2.0i
  b.Delta(1).Raw(Unhex("03 01 02 03"));                   // Blob
  b.Delta(1).Uint(300);                                   // Seq
  // A map is its count, then key and value in turn, with no deltas between them.
  b.Delta(1).Uint(2).Text("a").Int(1).Text("b").Int(-1);  // Map
  b.Delta(1).Uint(2).Raw(Unhex("fe f0 3f fe 31 40"));     // Array
  // Any: a Point, described inside the value, then its id and its bytes.
  Body point;
  // No Frame here: the description sits in the middle of the value's own message, so it carries no
  // length of its own.
  point.Raw(RecordDesc(kSvcPoint, "Point", {{"X", 2}, {"Y", 2}}));
  // A dynamically typed value is the type's name, any new descriptions, the type id, and then the
  // value with its byte count in front.
  b.Delta(1).Text("main.Point").Raw(point.str()).Int(kSvcPoint);
  // Text supplies the count, 5. Inside, `01 02` is X = 1 and `01 04` is Y = 2, signed numbers
  // being doubled, and 00 ends the Point.
  b.Text(Unhex("01 02 01 04 00"));
  b.Delta(1).Raw(Unhex("01 0a 00"));           // Nested {A: 5}
  b.Delta(1).Uint(2).Text("x").Text("");       // Strings
  b.Delta(1).Text("hidden");                   // lower
  b.Delta(1).Text("ChatServer.Join");          // ServiceMethod
  // -65 becomes 129 in the signed form, too large for a single byte; -64 would be 127 and still
  // fit.
  b.Delta(1).Int(-65);                         // Signed
  b.Delta(1).Uint(1);                          // Bool
  b.Delta(1).Text(Unhex("ab cd"));             // Bin
  b.Delta(1).Text("10.0.0.1");                 // Txt
  b.Delta(1).Text(TimeBytes(kJan15, 0, 120));  // When
  return Frame(b.End().str());
}

// Only Seq (field 4) and ServiceMethod (field 11); a nil Any in between.
std::string SparseResponse() {
  Body b;
  b.Int(kSvcResponse);
  // Field numbers start from -1, so a first delta of 5 lands on field 4. The next delta of 3
  // reaches field 7, and 4 more reach field 11.
  b.Delta(5).Uint(8);
  // An empty type name stands for nil; neither an id nor a value follows it.
  b.Delta(3).Text("");  // Any, absent
  b.Delta(4).Text("ChatServer.GetMessages");
  return Frame(b.End().str());
}

std::string TwoMessages() {
  Body b;
  // A value that is not a record has a zero delta after its id; the 2 is the number of messages.
  b.Int(kSvcMessages).Uint(0).Uint(2);
  // The offset is given in minutes here: 120 is the 7200 seconds that ReadServiceStream expects.
  b.Delta(1).Text(TimeBytes(kJan15, 5, 120));
  b.Delta(1).Uint(3);
  b.Delta(1).Text("hi all");
  b.Delta(1).Uint(1).Text("k").Int(2);
  b.Delta(1).Text("bob").End();
  // The second leaves out Timestamp and Content.
  b.Delta(5).Text("SYSTEM").End();
  // Each message was closed by its own End. The list itself has no terminator; its count tells the
  // reader where it stops.
  return Frame(b.str());
}

// Three bytes follow the length: id 1 doubled to 02, the zero delta of a value that is not a
// record, and 01 for true.
const std::string kTrue = Unhex("03 02 00 01");

// Expects the stream to hold the descriptions, FullResponse, TwoMessages, SparseResponse and
// kTrue, in that order. A failed ASSERT leaves only this helper, not the test that called it.
void ReadServiceStream(ValueDecoder& dec) {
  Response r;
  ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
  EXPECT_EQ(r, (Response{"ChatServer.Join", 300, "boom"}));
  // The leftover element shows that a read replaces the list: two messages must come out, not
  // three.
  std::vector<Message> got = {{"old", "old", Time::Utc(1)}};
  ASSERT_EQ(Text(dec.ReadValue(got)), "ok");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].UserID, "bob");
  EXPECT_EQ(got[0].Content, "hi all");
  EXPECT_EQ(got[0].Timestamp.seconds, kJan15);
  EXPECT_EQ(got[0].Timestamp.nanos, 5);
  EXPECT_EQ(got[0].Timestamp.OffsetSeconds(), 7200);
  EXPECT_EQ(got[1], (Message{"SYSTEM", "", Time{}}));
  // Fields missing from the wire keep what the holder had. The sparse reply has no Error, so
  // without this reset "boom" would still be there.
  r = {};
  ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
  EXPECT_EQ(r, (Response{"ChatServer.GetMessages", 8, ""}));
  bool ok = false;
  ASSERT_EQ(Text(dec.ReadValue(ok)), "ok");
  EXPECT_TRUE(ok);
  EXPECT_EQ(Text(dec.ReadValue(r)), "EOF");
}

TEST(Matching, ReadsAServiceWithItsOwnTypes) {
  const std::string wire = ServiceDescriptions() + FullResponse() +
                           TwoMessages() + SparseResponse() + kTrue;
  // Through the read buffer, as from a socket, and straight from memory.
  testutil::TrickleSource trickle(wire, 5);
  ValueDecoder dec(trickle);
  ReadServiceStream(dec);
  StringSource mem(wire);
  ValueDecoder dec2(mem);
  ReadServiceStream(dec2);
}

// Each connection takes the peer's descriptions afresh, under the same ids.
TEST(Matching, SecondConnectionDescribesAgain) {
  // Both decoders are alive at once and meet the same ids. If descriptions were shared between
  // them, the second would fail with "duplicate type received".
  const std::string wire = ServiceDescriptions() + FullResponse() +
                           TwoMessages() + SparseResponse() + kTrue;
  StringSource first(wire);
  StringSource second(wire);
  ValueDecoder a(first);
  ValueDecoder b(second);
  ReadServiceStream(a);
  ReadServiceStream(b);
}

// With no local record to match against, the decoder has to walk every field by the peer's
// descriptions alone, including the Point described within the Any value.
TEST(Matching, SkipsEveryKind) {
  StringSource src(ServiceDescriptions() + FullResponse() + TwoMessages() +
                   SparseResponse() + kTrue);
  ValueDecoder dec(src);
  // Four values, not four messages: the description frames before them are taken in by the first
  // skip.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Text(dec.SkipValue()), "ok");
  }
  EXPECT_EQ(Text(dec.SkipValue()), "EOF");
}

// Each case: descriptions and values a service might send, the holder read
// into, and the text it fails with.
struct MatchCase {
  // The rows give string literals here. A view of a temporary string would dangle once
  // FailureCases has returned.
  std::string_view name;
  std::string wire;
  std::function<Status(ValueDecoder&)> read;
  std::string want;
};
Status IntoResponse(ValueDecoder& dec) {
  Response r;
  return dec.ReadValue(r);
}
Status IntoMessages(ValueDecoder& dec) {
  std::vector<Message> m;
  return dec.ReadValue(m);
}
Status IntoBool(ValueDecoder& dec) {
  bool b = false;
  return dec.ReadValue(b);
}
Status Skipped(ValueDecoder& dec) { return dec.SkipValue(); }

// A list of records 65 under id 64, with the record's fields, any further
// descriptions, and one value whose message body is `value` after the list's
// id and singleton delta.
std::string MessagesWith(const std::vector<testutil::FieldDesc>& fields,
                         std::string_view value = "00",
                         std::string_view more = "") {
  // Record 65 may refer to id 66, described in `more`, after it. The default `value` of 00 is a
  // count of zero, so a field mismatch has to be reported even with no message in the list.
  return Frame(ListDesc(64, "", 65)) + Frame(RecordDesc(65, "M", fields)) +
         std::string(more) +
         Frame(Body().Int(64).Raw(Unhex("00 " + std::string(value))));
}

// A record has no singleton delta, so `value` starts right at the first field delta; the default
// 00 ends the record at once.
std::string ResponseWith(const std::vector<testutil::FieldDesc>& fields,
                         std::string_view value = "00") {
  return Frame(RecordDesc(64, "R", fields)) +
         Frame(Body().Int(64).Raw(Unhex(value)));
}

// In the raw rows the first byte is the message length and the id follows, doubled: `04 0c 00 01
// 61` is four bytes, id 6 (text), the zero delta, and a text of length 1, "a". Likewise `08` is id
// 4 and `12` is id 9.
std::vector<MatchCase> FailureCases() {
  // Timestamp points at id 66, which the rows using this describe in different ways; only the
  // self-encoded form fits a time.
  const std::vector<testutil::FieldDesc> msg = {
      {"UserID", 6}, {"Content", 6}, {"Timestamp", 66}};
  const std::string time66 = Frame(SelfDesc(66, "Time", Alt::kSelf));
  // The order of checks decides some texts. Reading a boolean checks the singleton delta before
  // the types, so the last row, with 01 after its id, complains of the delta and not of the
  // record. Skipping looks up the type first: `03 12 01 00` also has a delta of 1 but reports id 9
  // as undefined. Ids 63 and 1 count as duplicates although nothing described them earlier in the
  // stream.
  return {
      {"description for id 63",
       Frame(Body().Int(-63).Raw(Unhex("03 01 01 01 61 00 00 00"))),
       IntoResponse, P("duplicate type received")},
      {"description for id 1", Frame(Body().Int(-1).Raw(Unhex("00"))), IntoBool,
       P("duplicate type received")},
      {"second description for an id",
       Frame(RecordDesc(64, "R", {{"Seq", 3}})) +
           Frame(RecordDesc(64, "R", {{"Seq", 3}})),
       IntoResponse, P("duplicate type received")},
      {"record value of an id never described", Unhex("03 ff 80 00"),
       IntoResponse, P("unknown type id or corrupted data")},
      {"record value of an id never described, a field first",
       Unhex("05 ff 80 01 01 61"), IntoResponse, P(kUnknownTypeId)},
      {"skipped value of an id never described", Unhex("03 ff 80 00"), Skipped,
       P(UndefinedTypeText(64))},
      {"skipped value of an id never described, a field first",
       Unhex("05 ff 80 01 01 61"), Skipped, P(UndefinedTypeText(64))},
      {"skipped value of a reserved id, a nonzero delta first",
       Unhex("03 12 01 00"), Skipped, P(UndefinedTypeText(9))},
      {"record value of a description with no alternative",
       Frame(Body().Int(-64).Raw(Unhex("00"))) + Unhex("05 ff 80 01 01 61"),
       IntoResponse, P(NotStructText("Response"))},
      {"skipped value of a description with no alternative",
       Frame(Body().Int(-64).Raw(Unhex("00"))) + Unhex("05 ff 80 01 01 61"),
       Skipped, P(UndefinedTypeText(64))},
      {"list of an element never described",
       Frame(ListDesc(64, "", 65)) + Unhex("04 ff 80 00 00"), IntoMessages,
       P("unknown type id or corrupted data")},
      {"text where the header is", Unhex("04 0c 00 01 61"), IntoResponse,
       P(NotStructText("Response"))},
      {"list of texts where messages are",
       Frame(ListDesc(64, "", 6)) + Unhex("04 ff 80 00 00"), IntoMessages,
       P(NotStructText("Message"))},
      {"field with an empty name", ResponseWith({{"Seq", 3}, {"", 6}}),
       IntoResponse, P("empty name for remote field of type R")},
      {"Seq as a signed number", ResponseWith({{"Seq", 2}}), IntoResponse,
       P("wrong type (uint64) for received field R.Seq")},
      {"Error as bytes", ResponseWith({{"Seq", 3}, {"Error", 5}}), IntoResponse,
       P("wrong type (string) for received field R.Error")},
      {"Timestamp in the byte form",
       MessagesWith(msg, "00", Frame(SelfDesc(66, "Time", Alt::kByteForm))),
       IntoMessages, P("wrong type (Time) for received field M.Timestamp")},
      {"Timestamp in the text form",
       MessagesWith(msg, "00", Frame(SelfDesc(66, "Time", Alt::kText))),
       IntoMessages, P("wrong type (Time) for received field M.Timestamp")},
      {"Timestamp as a record",
       MessagesWith(msg, "00", Frame(RecordDesc(66, "Time", {{"Sec", 2}}))),
       IntoMessages, P("wrong type (Time) for received field M.Timestamp")},
      {"Timestamp as bytes", MessagesWith({{"UserID", 6}, {"Timestamp", 5}}),
       IntoMessages, P("wrong type (Time) for received field M.Timestamp")},
      {"UserID as a self-encoded type",
       MessagesWith({{"UserID", 66}}, "00", time66), IntoMessages,
       P("wrong type (string) for received field M.UserID")},
      {"record where messages are",
       Frame(RecordDesc(64, "N", {{"UserID", 6}})) + Unhex("04 ff 80 00 00"),
       IntoMessages,
       P("decoding into local type list<Message>, received remote type N")},
      {"no field of the header matched",
       ResponseWith({{"Method", 6}, {"seq", 3}}, "01 01 61 00"), IntoResponse,
       P("type mismatch: no fields matched compiling decoder for Response")},
      {"a description record as the header",
       Frame(Body().Int(16).Raw(Unhex("00"))), IntoResponse,
       P("type mismatch: no fields matched compiling decoder for Response")},
      {"text where a boolean is", Unhex("04 0c 00 01 61"), IntoBool,
       P("decoding into local type bool, received remote type string")},
      {"float where a boolean is", Unhex("03 08 00 00"), IntoBool,
       P("decoding into local type bool, received remote type float")},
      {"reserved id where a boolean is", Unhex("03 12 00 00"), IntoBool,
       P("decoding into local type bool, received remote type _reserved1")},
      {"unknown id where a boolean is", Unhex("04 ff 80 00 00"), IntoBool,
       P("decoding into local type bool, received remote type unknown type")},
      {"boolean where messages are", kTrue, IntoMessages,
       P("decoding into local type list<Message>, received remote type "
         "bool")},
      {"map where messages are",
       Frame(MapDesc(64, "Meta", 6, 6)) + Unhex("04 ff 80 00 00"), IntoMessages,
       P("decoding into local type list<Message>, received remote type "
         "Meta")},
      {"record where a boolean is",
       Frame(RecordDesc(64, "R", {{"Seq", 3}})) + Unhex("04 ff 80 01 07"),
       IntoBool, P("decode: corrupted data: non-zero delta for singleton")},
  };
}

// A failed match is not kept: the same pair fails again with the same text.
TEST(Matching, FailureRows) {
  for (const MatchCase& c : FailureCases()) {
    SCOPED_TRACE(c.name);
    // Rows reuse ids 64 to 66, so each needs a decoder of its own; a shared one would refuse the
    // repeated descriptions.
    StringSource src(c.wire);
    ValueDecoder dec(src);
    EXPECT_EQ(Text(c.read(dec)), c.want);
  }
}

TEST(Matching, FailedMatchIsNotCached) {
  // Two values of a remote type that matches no local field, then a value
  // of a type that does: each fails alone, the last one reads.
  const std::string wire =
      ResponseWith({{"Method", 6}, {"Seq", 2}}, "01 01 61 00") +
      Frame(Body().Int(64).Raw(Unhex("00"))) +
      Frame(RecordDesc(65, "R2", {{"Seq", 3}})) +
      Frame(Body().Int(65).Raw(Unhex("01 05 00")));
  StringSource src(wire);
  ValueDecoder dec(src);
  Response r;
  const std::string want = P("wrong type (uint64) for received field R.Seq");
  // The first value holds Method "a", the second no fields at all. Both fail, as the mismatch lies
  // in the description and not in the bytes sent.
  EXPECT_EQ(Text(dec.ReadValue(r)), want);
  EXPECT_EQ(Text(dec.ReadValue(r)), want);
  ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
  // The 05 is read as unsigned. In the signed form the same byte would mean -3.
  EXPECT_EQ(r.Seq, 5u);
}

// A header needs at least one field in common, even when the value is empty like the second one
// here.
TEST(Matching, NoFieldsMatchedFailsEveryValue) {
  const std::string wire = ResponseWith({{"Method", 6}}, "01 01 61 00") +
                           Frame(Body().Int(64).Raw(Unhex("00")));
  StringSource src(wire);
  ValueDecoder dec(src);
  Response r;
  const std::string want =
      P("type mismatch: no fields matched compiling decoder for Response");
  EXPECT_EQ(Text(dec.ReadValue(r)), want);
  EXPECT_EQ(Text(dec.ReadValue(r)), want);
}

struct AcceptCase {
  std::string_view name;
  std::string wire;
  Response want;
};

// The peer may leave fields out or add its own, as long as one matches. In the second row `01 09`
// sets Seq to 9, `01 7f` is Extra and is skipped, and `01 01 65` sets Error to "e". A record
// described with no fields is accepted too, unlike one whose fields all have other names.
TEST(Matching, HeaderAcceptsAnyRecordWithSomeField) {
  const AcceptCase cases[] = {
      {"without Error", ResponseWith({{"Seq", 3}}, "01 09 00"), {"", 9, ""}},
      {"extra predefined field",
       ResponseWith({{"Seq", 3}, {"Extra", 2}, {"Error", 6}},
                    "01 09 01 7f 01 01 65 00"),
       {"", 9, "e"}},
      {"fields with no names that fit and one that does",
       ResponseWith({{"a", 6}, {"Seq", 3}}, "01 01 61 01 04 00"),
       {"", 4, ""}},
      {"no fields described at all", ResponseWith({}, "00"), {"", 0, ""}},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource src(c.wire);
    ValueDecoder dec(src);
    Response r;
    ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
    EXPECT_EQ(r, c.want);
  }
}

TEST(Matching, MessagesWithoutTimestampHoldTheZeroTime) {
  // One message: `01 01 68` is Content "h" and `01 01 61` is UserID "a". The peer's order is the
  // reverse of the client's, so matching by position would swap them.
  StringSource src(
      MessagesWith({{"Content", 6}, {"UserID", 6}}, "01 01 01 68 01 01 61 00"));
  ValueDecoder dec(src);
  std::vector<Message> got;
  ASSERT_EQ(Text(dec.ReadValue(got)), "ok");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (Message{"a", "h", Time{}}));
}

// List elements are treated more leniently than the header: with no field in common they still
// read, as default messages. The first carries From "a", which must be skipped to find its end;
// the second is only the terminator 00.
TEST(Matching, MessagesWithNoMatchingFieldsAreEmpty) {
  StringSource src(MessagesWith({{"From", 6}}, "02 01 01 61 00 00"));
  ValueDecoder dec(src);
  std::vector<Message> got;
  ASSERT_EQ(Text(dec.ReadValue(got)), "ok");
  EXPECT_EQ(got, (std::vector<Message>{Message{}, Message{}}));
}

// A field the client does not know needs its type to be known to skip it.
TEST(Matching, SkippingAnUndescribedTypeFails) {
  // Seq reads as 1, then the delta reaches Extra. Id 90 has no description, so the decoder cannot
  // tell how many bytes to pass over.
  StringSource src(ResponseWith({{"Seq", 3}, {"Extra", 90}}, "01 01 01 00 00"));
  ValueDecoder dec(src);
  Response r;
  EXPECT_EQ(Text(dec.ReadValue(r)), P(UndefinedTypeText(90)));
}

TEST(Matching, DynamicValueDescriptionsAreKeptAndChecked) {
  // The Point described inside the first value cannot be described again.
  Body any;
  // A delta of 2 passes over Seq and lands on Any.
  any.Int(64).Delta(2);
  any.Text("main.Point").Raw(RecordDesc(65, "Point", {{"X", 2}}));
  any.Int(65).Text(Unhex("01 02 00")).End();
  const std::string wire =
      Frame(RecordDesc(64, "R", {{"Seq", 3}, {"Any", 8}})) + Frame(any.str()) +
      Frame(any.str());
  StringSource src(wire);
  ValueDecoder dec(src);
  // Skipping still has to register the description found inside the value; that is why the
  // identical second message is refused.
  EXPECT_EQ(Text(dec.SkipValue()), "ok");
  EXPECT_EQ(Text(dec.SkipValue()), P("duplicate type received"));
}

}  // namespace
}  // namespace chatrpc::codec
