// stream-dump: streams written by hand (and by the codec's own encoder) shown
// as JSON lines and in the plain form; malformed and cut streams; the program
// run on a file and on standard input.

#include "dump/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/records.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/child_process.h"
#include "tests/testutil/hex.h"
#include "tests/testutil/temp_dir.h"

namespace chat = chatrpc::chat;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;

// A record of every kind the codec writes from C++ types, for showing what
// the codec's own encoder wrote.
namespace dumptest {
struct Inner {
  uint32_t V = 0;
};
struct Reading {
  std::string Name;
  double Value = 0;
  float Ratio = 0;
  std::complex<double> Z;
  std::vector<uint8_t> Raw;
  std::array<int16_t, 3> Axes{};
  std::map<std::string, double> Attrs;
  std::vector<Inner> Items;
  std::optional<Inner> Extra;
  codec::Any Note;
  codec::Time When;
  bool On = false;
  int64_t Skipped = 0;  // zero, so left out
};
}  // namespace dumptest
CHATRPC_RECORD(dumptest::Inner, V);
CHATRPC_RECORD(dumptest::Reading, Name, Value, Ratio, Z, Raw, Axes, Attrs,
               Items, Extra, Note, When, On, Skipped);

namespace chatrpc::dump {
namespace {

using ::chatrpc::testutil::Unhex;
using codec::testutil::Alt;
using codec::testutil::ArrayDesc;
using codec::testutil::Body;
using codec::testutil::Frame;
using codec::testutil::ListDesc;
using codec::testutil::MapDesc;
using codec::testutil::RecordDesc;
using codec::testutil::SelfDesc;
using codec::testutil::TimeBytes;

// 2025-01-15 09:30:00 UTC, in seconds since year 1.
constexpr int64_t kJan15 = 63'872'530'200;

struct Dumped {
  int status = -1;
  std::string out, err;
};

Dumped DumpBytes(std::string wire, Format format = Format::kJson) {
  StringInput in(std::move(wire));
  Dumped d;
  d.status = Dump(
      in, format, [&](std::string_view t) { d.out += t; },
      [&](std::string_view t) { d.err += t; });
  return d;
}

// A float as it travels: the unsigned number of its 64-bit pattern with the
// bytes reversed.
uint64_t F(double d) { return __builtin_bswap64(std::bit_cast<uint64_t>(d)); }

// A singleton of a predefined id: the id, the zero delta, then the value.
Body Top(codec::TypeId id) {
  Body b;
  b.Int(id).Uint(0);
  return b;
}

// One record that holds every kind, with its descriptions: a nested record,
// a list, a dynamically typed value that brings its own description, a field
// left out, a map, a fixed array of floats, a complex number, a byte string,
// a time stamp and self-encoded bytes that are not one.
std::string EveryKind() {
  std::string s = Frame(RecordDesc(67, "Shape",
                                   {{"Name", 6},
                                    {"Center", 64},
                                    {"Tags", 68},
                                    {"Any", 8},
                                    {"Hidden", 3},
                                    {"Attrs", 65},
                                    {"Size", 66},
                                    {"Z", 7},
                                    {"Raw", 5},
                                    {"When", 69},
                                    {"Blob", 70}})) +
                  Frame(RecordDesc(64, "Point", {{"X", 2}, {"Y", 2}})) +
                  Frame(ListDesc(68, "", 6)) + Frame(MapDesc(65, "", 6, 2)) +
                  Frame(ArrayDesc(66, "[2]float64", 4, 2)) +
                  Frame(SelfDesc(69, "Time", Alt::kSelf)) +
                  Frame(SelfDesc(70, "Blob", Alt::kByteForm));
  Body b;
  b.Int(67);
  b.Delta(1).Text("sq");
  b.Delta(1).Delta(1).Int(1).Delta(1).Int(-2).End();
  b.Delta(1).Uint(2).Text("a").Text("b");
  // The concrete type's description travels inside the value; its bytes
  // are the value as it would be written at top level.
  b.Delta(1).Text("main.Inner").Raw(RecordDesc(71, "Inner", {{"V", 3}}));
  b.Int(71).Text(Unhex("01 07 00"));
  b.Delta(2).Uint(1).Text("a").Int(1);  // Hidden left out
  b.Delta(1).Uint(2).Uint(F(1.5)).Uint(F(-0.0));
  b.Delta(1).Uint(F(1.0)).Uint(F(-2.0));
  b.Delta(1).Text(Unhex("00 ff"));
  b.Delta(1).Text(TimeBytes(kJan15, 500'000'000, -1));
  b.Delta(1).Text("xyz");
  return s + Frame(b.End().str());
}

struct JsonCase {
  std::string_view name;
  std::string wire;
  std::string want;  // the lines printed
};

TEST(StreamDump, ShowsEveryKindAsJson) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  codec::StringSink written;
  codec::ValueEncoder enc(written);
  ASSERT_TRUE(enc.WriteValue(rpc::Request{"ChatServer.SendMessage", 1}).ok());
  ASSERT_TRUE(enc.WriteValue(chat::Message{"alice", "hi", {}}).ok());
  ASSERT_TRUE(enc.WriteValue(std::string("alice")).ok());

  const JsonCase cases[] = {
      {"a record of every kind", EveryKind(),
       R"({"type": "Shape", "value": {"Name": "sq", "Center": {"X": 1, )"
       R"("Y": -2}, "Tags": ["a", "b"], "Any": {"name": "main.Inner", )"
       R"("value": {"V": 7}}, "Attrs": [["a", 1]], "Size": [1.5, -0], )"
       R"("Z": [1, -2], "Raw": "AP8=", "When": {"encoded": )"
       R"("AQAAAA7fGXcYHc1lAP//", "time": "2025-01-15T09:30:00.5Z"}, )"
       R"("Blob": {"encoded": "eHl6"}}})"
       "\n"},
      {"the codec's own encoder", written.data,
       R"({"type": "Request", "value": {"ServiceMethod": )"
       R"("ChatServer.SendMessage", "Seq": 1}})"
       "\n"
       R"({"type": "Message", "value": {"UserID": "alice", "Content": "hi"}})"
       "\n"
       R"({"type": "string", "value": "alice"})"
       "\n"},
      {"booleans and integers at both ends of their range",
       Frame(Unhex("02 00 01")) + Frame(Unhex("02 00 00")) +
           Frame(Top(2).Int(INT64_MIN)) + Frame(Top(2).Int(INT64_MAX)) +
           Frame(Top(3).Uint(UINT64_MAX)),
       "{\"type\": \"bool\", \"value\": true}\n"
       "{\"type\": \"bool\", \"value\": false}\n"
       "{\"type\": \"int\", \"value\": -9223372036854775808}\n"
       "{\"type\": \"int\", \"value\": 9223372036854775807}\n"
       "{\"type\": \"uint\", \"value\": 18446744073709551615}\n"},
      {"floats read back exactly; NaN and the infinities as words",
       Frame(Top(4).Uint(F(0.1))) + Frame(Top(4).Uint(F(1e300))) +
           Frame(Top(4).Uint(F(5e-324))) + Frame(Top(4).Uint(F(kNaN))) +
           Frame(Top(4).Uint(F(kInf))) +
           Frame(Top(7).Uint(F(-kInf)).Uint(F(0.25))),
       "{\"type\": \"float\", \"value\": 0.1}\n"
       "{\"type\": \"float\", \"value\": 1e+300}\n"
       "{\"type\": \"float\", \"value\": 5e-324}\n"
       "{\"type\": \"float\", \"value\": \"NaN\"}\n"
       "{\"type\": \"float\", \"value\": \"+Inf\"}\n"
       "{\"type\": \"complex\", \"value\": [\"-Inf\", 0.25]}\n"},
      {"texts: escapes, and U+FFFD for each broken sequence",
       Frame(Top(6).Text("q\"b\\s\n\t\x01\x7f\xc2\x85 \xc3\xa9 \xff\xe2\x82 "
                         "\xed\xa0\x80!")),
       "{\"type\": \"string\", \"value\": \"q\\\"b\\\\s\\n\\t\\u0001\\u007f"
       "\\u0085 \xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"
       "\xef\xbf\xbd!\"}\n"},
      {"byte strings in base64 with padding",
       Frame(ListDesc(64, "[][]byte", 5)) +
           Frame(Body()
                     .Int(64)
                     .Uint(0)
                     .Uint(5)
                     .Text("")
                     .Text("\x01")
                     .Text("\x01\x02")
                     .Text("\x01\x02\x03")
                     .Text("\x01\x02\x03\x04")),
       "{\"type\": \"[][]byte\", \"value\": [\"\", \"AQ==\", \"AQI=\", "
       "\"AQID\", \"AQIDBA==\"]}\n"},
      {"dynamically typed: nil, and a value that is not a record",
       Frame(Top(8).Text("")) +
           Frame(Top(8).Text("int").Int(2).Text(Unhex("00 04"))),
       "{\"type\": \"interface\", \"value\": null}\n"
       "{\"type\": \"interface\", \"value\": {\"name\": \"int\", \"value\": "
       "2}}\n"},
      {"time stamps at their offsets",
       Frame(SelfDesc(64, "Time", Alt::kSelf)) +
           Frame(Top(64).Text(TimeBytes(kJan15, 0, 120))) +
           Frame(Top(64).Text(TimeBytes(kJan15, 1, 0))) +
           // -04:56:02: not whole minutes, so shown in UTC.
           Frame(Top(64).Text(TimeBytes(kJan15, 0, -296, -2))) +
           Frame(Top(64).Text(TimeBytes(0, 0, -1))) +
           // Before year 1: a valid form, but no RFC 3339 time.
           Frame(Top(64).Text(TimeBytes(-1, 0, -1))),
       "{\"type\": \"Time\", \"value\": {\"encoded\": "
       "\"AQAAAA7fGXcYAAAAAAB4\", \"time\": "
       "\"2025-01-15T11:30:00+02:00\"}}\n"
       "{\"type\": \"Time\", \"value\": {\"encoded\": "
       "\"AQAAAA7fGXcYAAAAAQAA\", \"time\": "
       "\"2025-01-15T09:30:00.000000001+00:00\"}}\n"
       "{\"type\": \"Time\", \"value\": {\"encoded\": "
       "\"AgAAAA7fGXcYAAAAAP7Y/g==\", \"time\": "
       "\"2025-01-15T09:30:00Z\"}}\n"
       "{\"type\": \"Time\", \"value\": {\"encoded\": "
       "\"AQAAAAAAAAAAAAAAAP//\", \"time\": \"0001-01-01T00:00:00Z\"}}\n"
       "{\"type\": \"Time\", \"value\": {\"encoded\": "
       "\"Af//////////AAAAAP//\"}}\n"},
      {"maps, arrays and lists, empty and nested; an empty type name",
       Frame(MapDesc(64, "Index", 3, 65)) + Frame(ListDesc(65, "", 6)) +
           Frame(Top(64).Uint(2).Uint(7).Uint(0).Uint(300).Uint(1).Text("x")) +
           Frame(Top(64).Uint(0)) + Frame(Top(65).Uint(0)),
       "{\"type\": \"Index\", \"value\": [[7, []], [300, [\"x\"]]]}\n"
       "{\"type\": \"Index\", \"value\": []}\n"
       "{\"type\": \"\", \"value\": []}\n"},
      {"a description record sent as a value; a record of no fields",
       Frame(Body().Int(21).Delta(1).Text("x").Delta(1).Int(6).End()) +
           Frame(Body().Int(21).End()),
       "{\"type\": \"FieldDescription\", \"value\": {\"name\": \"x\", "
       "\"id\": 6}}\n"
       "{\"type\": \"FieldDescription\", \"value\": {}}\n"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Dumped d = DumpBytes(c.wire);
    EXPECT_EQ(d.out, c.want);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.status, 0);
  }
}

// What the codec's encoder writes for every kind it takes from C++ types is
// shown field by field: the two ends agree on every byte form.
TEST(StreamDump, ShowsWhatTheEncoderWritesForEveryKind) {
  ASSERT_TRUE(
      codec::RegisterInterfaceType<dumptest::Inner>("dumptest.Inner").ok());
  dumptest::Reading r;
  r.Name = "r1";
  r.Value = 2.5;
  r.Ratio = 0.25f;
  r.Z = {1, -2};
  r.Raw = {0x00, 0xff};
  r.Axes = {1, -2, 3};
  r.Attrs = {{"a", 1.5}, {"b", -0.5}};
  r.Items = {{7}, {}};
  r.Extra = dumptest::Inner{};
  r.Note = codec::Any(dumptest::Inner{9});
  r.When = codec::Time::Utc(kJan15, 500'000'000);
  r.On = true;
  codec::StringSink written;
  codec::ValueEncoder enc(written);
  ASSERT_TRUE(enc.WriteValue(r).ok());
  // A map or an array at top level carries no name: it has none of its own.
  ASSERT_TRUE(enc.WriteValue(std::map<int32_t, std::string>{{-1, "x"}}).ok());
  ASSERT_TRUE(enc.WriteValue(std::array<bool, 2>{true, false}).ok());
  ASSERT_TRUE(enc.WriteValue(std::vector<std::byte>{}).ok());

  Dumped d = DumpBytes(written.data);
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(
      d.out,
      "{\"type\": \"Reading\", \"value\": {\"Name\": \"r1\", \"Value\": 2.5, "
      "\"Ratio\": 0.25, \"Z\": [1, -2], \"Raw\": \"AP8=\", \"Axes\": [1, -2, "
      "3], "
      "\"Attrs\": [[\"a\", 1.5], [\"b\", -0.5]], \"Items\": [{\"V\": 7}, {}], "
      "\"Extra\": {}, \"Note\": {\"name\": \"dumptest.Inner\", \"value\": "
      "{\"V\": 9}}, \"When\": {\"encoded\": \"AQAAAA7fGXcYHc1lAP//\", "
      "\"time\": "
      "\"2025-01-15T09:30:00.5Z\"}, \"On\": true}}\n"
      "{\"type\": \"\", \"value\": [[-1, \"x\"]]}\n"
      "{\"type\": \"\", \"value\": [true, false]}\n"
      "{\"type\": \"bytes\", \"value\": \"\"}\n");
}

// Some writers end the message right after a description that a dynamically
// typed value brings, and go on with its concrete id, its bytes and the rest
// of the enclosing record in the next message. Both forms read the same.
TEST(StreamDump, FollowsADynamicValueIntoTheNextMessage) {
  const std::string outer =
      Frame(RecordDesc(64, "Outer", {{"A", 8}, {"After", 6}}));
  Body first;
  first.Int(64).Delta(1).Text("inner").Raw(RecordDesc(65, "Inner", {{"V", 3}}));
  Body rest;
  rest.Int(65).Text(Unhex("01 07 00")).Delta(1).Text("z").End();
  Body inline_;
  inline_.Int(64).Delta(1).Text("inner").Raw(
      RecordDesc(65, "Inner", {{"V", 3}}));
  inline_.Int(65).Text(Unhex("01 07 00")).Delta(1).Text("z").End();
  const std::string want =
      "{\"type\": \"Outer\", \"value\": {\"A\": {\"name\": \"inner\", "
      "\"value\": {\"V\": 7}}, \"After\": \"z\"}}\n";
  for (const std::string& wire :
       {outer + Frame(first.str()) + Frame(rest.str()),
        outer + Frame(inline_.str())}) {
    Dumped d = DumpBytes(wire);
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, want);
  }
  // Cut after the description, the value fails as cut short.
  Dumped cut = DumpBytes(outer + Frame(first.str()));
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err, std::string(codec::kUnexpectedEOF) + "\n");
}

TEST(StreamDump, PlainFormIndentsAndEscapes) {
  const Dumped d =
      DumpBytes(EveryKind() +
                    Frame(Top(6).Text("bell\x07 esc\x1b[2J \xc2\x9b "
                                      "\xff \xe2\x80\xa2")) +
                    Frame(Top(8).Text("")),
                Format::kPlain);
  EXPECT_EQ(d.out,
            "Shape: {\n"
            "  Name: \"sq\"\n"
            "  Center: {\n"
            "    X: 1\n"
            "    Y: -2\n"
            "  }\n"
            "  Tags: [\n"
            "    \"a\"\n"
            "    \"b\"\n"
            "  ]\n"
            "  Any: main.Inner = {\n"
            "    V: 7\n"
            "  }\n"
            "  Attrs: {\n"
            "    \"a\" => 1\n"
            "  }\n"
            "  Size: [\n"
            "    1.5\n"
            "    -0\n"
            "  ]\n"
            "  Z: (1, -2)\n"
            "  Raw: bytes(00 ff)\n"
            "  When: Time(01 00 00 00 0e df 19 77 18 1d cd 65 00 ff ff) "
            "2025-01-15T09:30:00.5Z\n"
            "  Blob: Blob(78 79 7a)\n"
            "}\n"
            "string: \"bell\\x07 esc\\x1b[2J \\u009b \\xff \xe2\x80\xa2\"\n"
            "interface: nil\n");
  EXPECT_EQ(d.status, 0);
}

// A list 9,990 deep in 10 KB (a list type whose elements are of its own
// type): the plain form once indented each line by its depth, 200 MB in
// all. Indentation stops at 64 levels; deeper lines name their level.
TEST(StreamDump, PlainFormCapsTheIndentationOfADeepValue) {
  constexpr int kDepth = 9990;
  Body value = Top(65);
  for (int i = 1; i < kDepth; ++i) value.Uint(1);
  value.Uint(0);
  const Dumped d =
      DumpBytes(Frame(ListDesc(65, "L", 65)) + Frame(value), Format::kPlain);
  ASSERT_EQ(d.status, 0) << d.err;
  // Two lines a level, each at most 128 spaces and a level number: 3 MB,
  // not 200.
  EXPECT_LT(d.out.size(), std::size_t{2 * kDepth * 160});
  EXPECT_THAT(d.out, testing::StartsWith("L: [\n  [\n    [\n"));
  EXPECT_THAT(d.out,
              testing::HasSubstr("\n" + std::string(128, ' ') + "[\n" +
                                 std::string(128, ' ') + "(depth 65) [\n"));
  EXPECT_THAT(d.out, testing::HasSubstr("\n" + std::string(128, ' ') +
                                        "(depth 9989) []\n"));
}

// Each case: a good stream of two values broken one way at its end.
struct FaultCase {
  std::string_view name;
  std::string tail;
  std::string err;
};

TEST(StreamDump, MalformedStreamShowsTheValuesBeforeTheFault) {
  const std::string good =
      Frame(Unhex("02 00 01")) + Frame(Top(6).Text("still here"));
  const std::string goodOut =
      "{\"type\": \"bool\", \"value\": true}\n"
      "{\"type\": \"string\", \"value\": \"still here\"}\n";
  const std::string p(codec::kPrefix);
  const FaultCase cases[] = {
      {"cut inside a message", Unhex("05 02 00"), "unexpected EOF"},
      {"an empty message", Unhex("00"), "EOF"},
      {"an undescribed type", Frame(Body().Int(90).End()),
       p + codec::UndefinedTypeText(90)},
      {"a reserved id", Frame(Top(9).Uint(1)), p + codec::UndefinedTypeText(9)},
      {"a singleton with delta 1", Unhex("03 02 01 01"),
       p + "decode: corrupted data: non-zero delta for singleton"},
      {"a count beginning with 80", Unhex("80"),
       p + "encoded unsigned integer out of range"},
      {"an array whose count is not its length",
       Frame(ArrayDesc(64, "", 2, 3)) + Frame(Top(64).Uint(2).Int(1).Int(2)),
       p + codec::ArrayCountDiffersText(2, 3)},
      {"a dynamically typed value whose bytes run past their count",
       Frame(Top(8).Text("T").Int(6).Text(Unhex("00 05 61"))),
       p + codec::ByteCountTooLongText(5, 1)},
      {"a dynamically typed record value whose delta is not zero",
       Frame(Top(8).Text("b").Int(1).Text(Unhex("01 01"))),
       p + "decode: corrupted data: non-zero delta for singleton"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Dumped d = DumpBytes(good + c.tail);
    EXPECT_EQ(d.out, goodOut);
    EXPECT_EQ(d.err, c.err + "\n");
    EXPECT_EQ(d.status, 1);
  }
}

// Cut anywhere, the stream shows exactly the values whole before the cut;
// the end is clean only between two values.
TEST(StreamDump, StreamCutAtEachByte) {
  const std::string wire = EveryKind() + Frame(Unhex("02 00 01"));
  const Dumped whole = DumpBytes(wire);
  ASSERT_EQ(whole.status, 0);
  const std::size_t firstLine = whole.out.find('\n') + 1;
  const std::size_t firstEnd = wire.size() - 4;
  for (std::size_t n = 0; n < wire.size(); ++n) {
    SCOPED_TRACE(n);
    const Dumped d = DumpBytes(wire.substr(0, n));
    const bool between = n == 0 || n == firstEnd;
    EXPECT_EQ(d.status, between ? 0 : 1);
    EXPECT_EQ(d.out, whole.out.substr(0, n >= firstEnd ? firstLine : 0));
    EXPECT_EQ(d.err, between ? "" : "unexpected EOF\n");
  }
}

class StreamDumpProgram : public testing::Test {
 protected:
  const std::string wire_ =
      Frame(Unhex("02 00 01")) + Frame(Top(6).Text("hi")) + Unhex("05 02");
  const std::string jsonOut_ =
      "{\"type\": \"bool\", \"value\": true}\n"
      "{\"type\": \"string\", \"value\": \"hi\"}\n";
};

TEST_F(StreamDumpProgram, ReadsAFile) {
  ::chatrpc::testutil::TempDir dir;
  const std::string path = dir.path() + "/capture";
  std::ofstream(path, std::ios::binary) << wire_;
  ::chatrpc::testutil::ChildProcess child(STREAM_DUMP_PATH, {"--json", path});
  EXPECT_EQ(child.Wait(), 1);
  EXPECT_EQ(child.out(), jsonOut_);
  EXPECT_EQ(child.err(), "unexpected EOF\n");
}

TEST_F(StreamDumpProgram, ReadsStandardInputToItsEnd) {
  ::chatrpc::testutil::ChildProcess child(STREAM_DUMP_PATH, {});
  // Whole values only: the end of input falls between two of them.
  ASSERT_TRUE(child.Write(wire_.substr(0, wire_.size() - 2)));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "bool: true\nstring: \"hi\"\n");
  EXPECT_EQ(child.err(), "");
}

// A body larger than the program's read buffer is read past it, straight
// into place, and the values around it still line up.
TEST_F(StreamDumpProgram, ReadsAValueLargerThanItsBuffer) {
  const std::string big(200'000, 'x');
  ::chatrpc::testutil::ChildProcess child(STREAM_DUMP_PATH, {"--json"});
  ASSERT_TRUE(child.Write(Frame(Top(6).Text(big)) + Frame(Unhex("02 00 01"))));
  child.CloseStdin();
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.out(), "{\"type\": \"string\", \"value\": \"" + big +
                             "\"}\n{\"type\": \"bool\", \"value\": true}\n");
  EXPECT_EQ(child.err(), "");
}

TEST_F(StreamDumpProgram, BadUsageExitsTwo) {
  const std::vector<std::string> usages[] = {
      {"--nope"}, {"/no/such/capture"}, {"a", "b"}};
  for (const auto& args : usages) {
    SCOPED_TRACE(args[0]);
    ::chatrpc::testutil::ChildProcess child(STREAM_DUMP_PATH, args);
    EXPECT_EQ(child.Wait(), 2);
    EXPECT_EQ(child.out(), "");
    EXPECT_THAT(child.err(), testing::Not(testing::IsEmpty()));
  }
}

}  // namespace
}  // namespace chatrpc::dump
