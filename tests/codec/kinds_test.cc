// Every kind a C++ type can travel as: each value checked against bytes
// written by hand from the layouts (tests/codec/wire_builder.h), the
// descriptions each needs, which record fields are left out, and what a
// reader with other types makes of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "codec/detail/wire.h"
#include "codec/internal/descriptions.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace codec = chatrpc::codec;
namespace testutil = chatrpc::testutil;

namespace kinds {

// The smallest record here, used as a top-level value, a map value, a list element, a nested field
// and the content of an Any, so its two fields show up in many expected byte strings below.
struct Point {
  int32_t X = 0;
  int32_t Y = 0;
  // ExpectBothWays compares whole values with ==, and so do the map, vector and optional
  // comparisons that have a Point inside.
  bool operator==(const Point&) const = default;
};

// One field of every kind; the types of Map, Arr and OptMap appear nowhere
// else, so they are first met here, as fields.
struct Row {
  bool Flag = false;
  float F32 = 0;
  double F64 = 0;
  std::complex<double> C;
  std::vector<uint8_t> Bytes;
  std::string Text;
  std::vector<uint16_t> List;
  std::map<std::string, int8_t> Map;
  // The braces matter: the case loop declares a plain Row r, and without them the two elements
  // would be indeterminate although the expected bytes are 02 00 00.
  std::array<uint8_t, 2> Arr{};
  Point Nested;
  // Absent and zero look the same on the wire, since the field goes by the value it holds; a
  // written 0 therefore comes back as absent.
  std::optional<int32_t> Opt;
  // Unlike Opt, presence survives the trip here: an absent map is left out, while a present but
  // empty one is written with count 0.
  std::optional<std::unordered_map<int16_t, bool>> OptMap;
  codec::Any Dyn;
  std::optional<Point> OptRec;
};

}  // namespace kinds

// The order of names fixes the field numbers that the deltas count, and it is the order in the
// description. The description carries the name without its namespace, here "Point".
CHATRPC_RECORD(kinds::Point, X, Y);
CHATRPC_RECORD(kinds::Row, Flag, F32, F64, C, Bytes, Text, List, Map, Arr,
               Nested, Opt, OptMap, Dyn, OptRec);

// A writer and a reader with other types for the same record.
namespace writer {
// Every numeric type here is narrower than its partner in reader::Rec. Gone has no partner there,
// so a reader has to step over its bytes to reach M.
struct Rec {
  int16_t A = 0;
  float B = 0;
  std::string Gone;
  std::map<std::string, int16_t> M;
  std::vector<float> Fs;
};
}  // namespace writer
namespace reader {
// The shared fields stand in another order than in writer::Rec: M is field 3 there and field 0
// here. Matching by position would fail, so reading has to go by name.
struct Rec {
  std::map<std::string, int64_t> M;
  double B = 0;
  int64_t A = 0;
  std::vector<double> Fs;
  std::string Kept = "untouched";
};
// A is int8_t against the writer's int16_t, so 1 fits and 200 does not. Fs also serves as the list
// field in the out-of-range element case of RefusesWhatDoesNotFit.
struct Narrow {
  int8_t A = 0;
  std::vector<float> Fs;
};
}  // namespace reader
CHATRPC_RECORD(writer::Rec, A, B, Gone, M, Fs);
CHATRPC_RECORD(reader::Rec, M, B, A, Fs, Kept);
CHATRPC_RECORD(reader::Narrow, A, Fs);

namespace chatrpc::codec {
namespace {

using ::chatrpc::testutil::Hex;
using ::chatrpc::testutil::Unhex;
using kinds::Point;
using kinds::Row;
using testutil::Body;
using testutil::Frame;
using testutil::IdOf;
using testutil::P;
using testutil::ReadFrom;
using testutil::Text;
using testutil::Written;

// The singleton value message of type `id`: id, 00, then the value's bytes.
std::string Singleton(TypeId id, std::string_view value) {
  // For values that are not records. A record at top level has no 00 after its id, because its
  // first field delta follows at once; those expectations are built with Frame and Body directly.
  return Frame(Body().Int(id).Uint(0).Raw(value));
}

// Writes v, expects exactly `wire`, then reads `wire` back and expects v.
template <class T>
void ExpectBothWays(const T& v, const std::string& wire) {
  // The whole output is compared, not just its end, so a missing, extra or misplaced description
  // fails here too.
  EXPECT_EQ(Hex(Written(v)), Hex(wire));
  T got{};
  ASSERT_EQ(Text(ReadFrom(wire, got)), "ok");
  // This needs a value equal to itself, so NaN cannot go through this helper. A failed ASSERT
  // above leaves the helper but not the test that called it.
  EXPECT_EQ(got, v);
}

TEST(Kinds, BasicKindsBothWays) {
  const std::vector<uint8_t> bytes = {1, 2, 0xff};
  // Each byte goes out raw after the count. As an unsigned integer 0xff would take two bytes, ff
  // ff, so this value also tells a byte string from a list of integers.
  ExpectBothWays(bytes, Singleton(kBytesId, Unhex("03 01 02 ff")));
  ExpectBothWays(std::vector<std::byte>{std::byte{0}, std::byte{0x80}},
                 Singleton(kBytesId, Unhex("02 00 80")));
  ExpectBothWays(std::vector<uint8_t>{}, Singleton(kBytesId, Unhex("00")));
  // A float travels as its double bits with the byte order reversed, written as an unsigned
  // integer. 17.0 is 40 31 00 00 00 00 00 00; reversed that is the number 0x3140, and fe announces
  // its two bytes.
  ExpectBothWays(17.0, Singleton(kFloatId, Unhex("fe 31 40")));
  // The bits c0 00 ... reverse to 0xc0. That is above 127, so it does not fit the single-byte form
  // and needs the length byte ff in front.
  ExpectBothWays(-2.0, Singleton(kFloatId, Unhex("ff c0")));
  ExpectBothWays(0.0, Singleton(kFloatId, Unhex("00")));
  ExpectBothWays(1.0f, Singleton(kFloatId, Unhex("fe f0 3f")));
  // 0.1f widened is not 0.1: the float's own bits, 3f b9 99 99 a0 00 00 00.
  ExpectBothWays(0.1f, Singleton(kFloatId, Unhex("fb a0 99 99 b9 3f")));
  // The real part comes first, then the imaginary part, as two floats with no count. A zero part
  // is still written, as the 00 in the next check shows.
  ExpectBothWays(std::complex<double>(1.0, -2.0),
                 Singleton(kComplexId, Unhex("fe f0 3f ff c0")));
  ExpectBothWays(std::complex<float>(0, 17),
                 Singleton(kComplexId, Unhex("00 fe 31 40")));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string nanWire = Written(nan);
  EXPECT_EQ(Hex(nanWire), Hex(Singleton(kFloatId, Unhex("fe f8 7f"))));
  // Starts at 0 so the NaN seen below must come from the read. It also shows that the range check
  // for narrowing to float lets NaN pass.
  float got = 0;
  ASSERT_EQ(Text(ReadFrom(nanWire, got)), "ok");
  EXPECT_TRUE(std::isnan(got));
}

TEST(Kinds, ContainersBothWaysWithDescriptions) {
  // Met at top level, a list, array or map has no name; its id comes after
  // those of its key and element.
  using Scores = std::map<std::string, double>;
  // The ids of composed types are asked for at run time, because they depend on which types this
  // program has numbered before.
  const TypeId scores = IdOf<Scores>();
  ExpectBothWays(
      Scores{{"a", 1.0}, {"b", 17.0}},
      Frame(testutil::MapDesc(scores, "", kStringId, kFloatId)) +
          Singleton(scores, Unhex("02 01 61 fe f0 3f 01 62 fe 31 40")));
  // At top level nothing is left out for being empty: the description still goes first, then a
  // value with count 0.
  ExpectBothWays(Scores{},
                 Frame(testutil::MapDesc(scores, "", kStringId, kFloatId)) +
                     Singleton(scores, Unhex("00")));

  using ByNumber = std::unordered_map<uint32_t, std::string>;
  const TypeId byNumber = IdOf<ByNumber>();
  // A single pair, because the iteration order of an unordered_map is unspecified and two pairs
  // could be written either way round. The key 300 is above 127, so it becomes fe 01 2c.
  ExpectBothWays(ByNumber{{300, "x"}},
                 Frame(testutil::MapDesc(byNumber, "", kUintId, kStringId)) +
                     Singleton(byNumber, Unhex("01 fe 01 2c 01 78")));

  using Triple = std::array<int16_t, 3>;
  const TypeId triple = IdOf<Triple>();
  // The count 03 is written although the description already gives the length, and the zero
  // element keeps its place. Signed values are folded: 1 becomes 02, -1 becomes 01, 0 stays 00.
  ExpectBothWays(Triple{1, -1, 0},
                 Frame(testutil::ArrayDesc(triple, "", kIntId, 3)) +
                     Singleton(triple, Unhex("03 02 01 00")));

  using PointAt = std::map<int8_t, Point>;
  const TypeId pointAt = IdOf<PointAt>();
  // Two pairs: key 1 is 02 and its all-zero Point is the lone end byte 00; key 2 is 04 and its
  // Point is delta 1, 3 as 06, end 00.
  ExpectBothWays(PointAt{{1, {}}, {2, {3, 0}}},
                 Frame(testutil::MapDesc(pointAt, "", kIntId, IdOf<Point>())) +
                     Frame(testutil::RecordDesc(IdOf<Point>(), "Point",
                                                {{"X", 2}, {"Y", 2}})) +
                     Singleton(pointAt, Unhex("02 02 00 04 01 06 00")));

  // Records inside a map and a list of them: each element a whole record,
  // zero fields still left out, an all-zero one the single byte 00.
  using Points = std::map<std::string, std::vector<Point>>;
  const TypeId points = IdOf<Points>();
  const TypeId point = IdOf<Point>();
  const TypeId list = IdOf<std::vector<Point>>();
  // Ids are given from the inside out, while the descriptions below go from the outside in, so a
  // description can name an id that is only described after it.
  ASSERT_LT(point, list);
  ASSERT_LT(list, points);
  const std::string descs =
      Frame(testutil::MapDesc(points, "", kStringId, list)) +
      Frame(testutil::ListDesc(list, "list<Point>", point)) +
      Frame(testutil::RecordDesc(point, "Point", {{"X", 2}, {"Y", 2}}));
  // One pair, key "p", three records: 00 for {0,0}; 02 0a 00 for {0,5}, where the left-out X makes
  // Y delta 2; 01 01 00 for {-1,0}.
  ExpectBothWays(Points{{"p", {{0, 0}, {0, 5}, {-1, 0}}}},
                 descs + Singleton(points, Unhex("01 01 70 03 00 02 0a 00 "
                                                 "01 01 00")));
}

// A record with every kind of field, all zero: only the map (never absent),
// the fixed array and the nested record are written.
TEST(Kinds, RecordLeavesOutZeroFieldsRowByRow) {
  const TypeId row = IdOf<Row>();
  const TypeId point = IdOf<Point>();
  const TypeId ints = IdOf<std::vector<uint16_t>>();
  const TypeId map = IdOf<std::map<std::string, int8_t>>();
  const TypeId arr = IdOf<std::array<uint8_t, 2>>();
  const TypeId optMap = IdOf<std::unordered_map<int16_t, bool>>();
  // An optional has no type of its own: Opt is described as an integer and OptRec as Point. The
  // nested types follow in field order, and Point goes out once although Nested and OptRec both
  // use it.
  const std::string descs =
      Frame(testutil::RecordDesc(row, "Row",
                                 {{"Flag", kBoolId},
                                  {"F32", kFloatId},
                                  {"F64", kFloatId},
                                  {"C", kComplexId},
                                  {"Bytes", kBytesId},
                                  {"Text", kStringId},
                                  {"List", ints},
                                  {"Map", map},
                                  {"Arr", arr},
                                  {"Nested", point},
                                  {"Opt", kIntId},
                                  {"OptMap", optMap},
                                  {"Dyn", kInterfaceId},
                                  {"OptRec", point}})) +
      Frame(testutil::ListDesc(ints, "list<uint16>", kUintId)) +
      Frame(testutil::MapDesc(map, "map<string,int8>", kStringId, kIntId)) +
      Frame(testutil::ArrayDesc(arr, "array<uint8,2>", kUintId, 2)) +
      Frame(testutil::RecordDesc(point, "Point", {{"X", 2}, {"Y", 2}})) +
      Frame(testutil::MapDesc(optMap, "map<int16,bool>", kIntId, kBoolId));
  // Map is field 7: delta 8, count 0; Arr: delta 1, 02 00 00; Nested: 01 00.
  const std::string zero = "08 00 01 02 00 00 01 00";
  // The last 00 ends Row itself; the one before it, at the end of zero, ends Nested.
  EXPECT_EQ(Hex(Written(Row{})),
            Hex(descs + Frame(Body().Int(row).Raw(Unhex(zero + " 00")))));

  // An Any is written under its registered name, so Point needs one before the interface case
  // runs. InterfaceValuesBothWays registers the same pair and also expects "ok", so the order of
  // the tests does not matter.
  ASSERT_EQ(Text(RegisterInterfaceType<Point>("kinds.Point")), "ok");
  struct Case {
    std::string_view name;
    std::function<void(Row&)> set;
    std::string before;  // the written field (delta from -1) before `zero`
    // These bytes come after all of `zero`, whose last field is Nested, number 9, so the first
    // delta counts from there: Opt is 1, OptMap 2, Dyn 3 and OptRec 4.
    std::string after;   // written fields after Map (deltas from Map)
  };
  // Zero is decided by comparison, not by bits: -0.0 equals 0 and is left out, NaN equals nothing
  // and is written. Each case sets at most one field, so a wrong byte points to its cause.
  const Case cases[] = {
      {"all zero", [](Row&) {}, "", ""},
      {"true", [](Row& r) { r.Flag = true; }, "01 01", ""},
      {"minus zero float", [](Row& r) { r.F32 = -0.0f; }, "", ""},
      {"NaN double",
       [](Row& r) { r.F64 = std::numeric_limits<double>::quiet_NaN(); },
       "03 fe f8 7f", ""},
      {"complex with one part",
       [](Row& r) {
         // C is field 3, so delta 4. One nonzero part is enough to send both: 00 for the real
         // part, then 1.0.
         r.C = {0, 1};
       },
       "04 00 fe f0 3f", ""},
      {"complex minus zero",
       [](Row& r) {
         r.C = {-0.0, 0};
       },
       "", ""},
      {"byte string", [](Row& r) { r.Bytes = {7}; }, "05 01 07", ""},
      {"list", [](Row& r) { r.List = {0}; }, "07 01 00", ""},
      {"optional absent", [](Row& r) { r.Opt.reset(); }, "", ""},
      {"optional holding zero goes by its value", [](Row& r) { r.Opt = 0; }, "",
       ""},
      {"optional holding 5", [](Row& r) { r.Opt = 5; }, "", "01 0a"},
      {"optional map holding an empty map", [](Row& r) { r.OptMap.emplace(); },
       "", "02 00"},
      {"nil interface", [](Row& r) { r.Dyn = Any(); }, "", ""},
      {"optional record absent", [](Row& r) { r.OptRec.reset(); }, "", ""},
      {"optional record present, all zero: never left out",
       [](Row& r) { r.OptRec.emplace(); }, "", "04 00"},
      {"interface",
       [](Row& r) {
         r.Dyn = Any(Point{1, 0});
       },
       "",
       // delta 3, the name, the concrete id (Point is described already),
       // 3 bytes: the record 01 02 00.
       "03 0b 6b 69 6e 64 73 2e 50 6f 69 6e 74 " +
           Hex(Body().Int(point).str()) + " 03 01 02 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row r;
    c.set(r);
    // Fields before Map shift Map's delta: 8 less the last one written.
    std::string body = c.before;
    std::string rest = zero;
    if (!c.before.empty()) {
      // The first byte of `before` is a delta from -1, so one less is the field's number; Map is
      // number 7. For List, 07 gives last = 6 and Map's delta becomes 1. The substr drops the two
      // digits of the old 08.
      const int last = Unhex(c.before)[0] - 1;
      rest = Hex(std::string(1, static_cast<char>(7 - last))) + zero.substr(2);
    }
    body += " " + rest + " " + c.after + " 00";
    const std::string value = Frame(Body().Int(row).Raw(Unhex(body)));
    const std::string wire = Written(r);
    // Only the end is compared here, since the descriptions in front are the same ones checked in
    // full above.
    EXPECT_THAT(Hex(wire), testing::EndsWith(Hex(value)));
    Row got;
    // No case sets Text, so it is never on the wire, and reading must leave this old value alone
    // instead of clearing it.
    got.Text = "kept";
    ASSERT_EQ(Text(ReadFrom(wire, got)), "ok");
    EXPECT_EQ(got.Flag, r.Flag);
    EXPECT_EQ(got.C, r.C);
    EXPECT_EQ(got.Bytes, r.Bytes);
    EXPECT_EQ(got.Text, "kept");  // nothing arrived for it
    EXPECT_EQ(got.List, r.List);
    // Compared by value, because an optional holding 0 was left out and comes back absent.
    EXPECT_EQ(got.Opt.value_or(0), r.Opt.value_or(0));
    EXPECT_EQ(got.OptMap.has_value(), r.OptMap.has_value());
    EXPECT_EQ(got.Dyn.IsNil(), r.Dyn.IsNil());
    EXPECT_EQ(got.OptRec, r.OptRec);
    if (const Point* p = r.Dyn.Get<Point>()) {
      ASSERT_NE(got.Dyn.Get<Point>(), nullptr);
      EXPECT_EQ(*got.Dyn.Get<Point>(), *p);
    }
  }
}

// A reader with other types: fields reordered, one renamed away (skipped),
// integers and floats widened, a field the writer lacks left alone; then
// narrower types that refuse what does not fit.
TEST(Kinds, ReaderWithOtherTypes) {
  // The zeros inside M and Fs must arrive: leaving out zeros applies to the fields of a record,
  // not to the elements of a map or list.
  const writer::Rec w{-300, 1.5f, "x", {{"k", -2}, {"l", 0}}, {0.5f, 0}};
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_EQ(Text(enc.WriteValue(w)), "ok");
  // 200 fits the writer's int16_t but not Narrow's int8_t. The third value is 3e38, just under the
  // largest float of about 3.4e38, so it must be accepted.
  ASSERT_EQ(Text(enc.WriteValue(writer::Rec{200, 0, "", {}, {}})), "ok");
  ASSERT_EQ(Text(enc.WriteValue(writer::Rec{1, 0, "", {}, {3e38f}})), "ok");

  StringSource src(sink.data);
  // One decoder reads all three values, since later ones rely on the description sent with the
  // first, even when the local type changes from reader::Rec to reader::Narrow.
  ValueDecoder dec(src);
  reader::Rec r;
  ASSERT_EQ(Text(dec.ReadValue(r)), "ok");
  EXPECT_EQ(r.M, (std::map<std::string, int64_t>{{"k", -2}, {"l", 0}}));
  EXPECT_EQ(r.B, 1.5);
  EXPECT_EQ(r.A, -300);
  EXPECT_EQ(r.Fs, (std::vector<double>{0.5, 0}));
  EXPECT_EQ(r.Kept, "untouched");
  reader::Narrow n;
  // A value out of range fails this read without spoiling the stream: the next ReadValue must
  // start exactly at the third value.
  EXPECT_EQ(Text(dec.ReadValue(n)), "value for \"A\" out of range");
  n = {};
  ASSERT_EQ(Text(dec.ReadValue(n)), "ok");
  EXPECT_EQ(n.Fs, std::vector<float>{3e38f});
}

// Streams from a peer with ids of its own, each broken one way.
TEST(Kinds, RefusesWhatDoesNotFit) {
  // 1e39 is an ordinary double but exceeds the float range, so it must be refused. Infinity below
  // is no range error, because float has an infinity as well.
  const std::string huge = Body().Uint(internal::FloatBits(1e39)).str();
  const std::string inf = Body().Uint(internal::FloatBits(HUGE_VAL)).str();
  // The value bytes 01 07 are the same as in the byte string case below. The two can be told apart
  // only by the described type, so the refusal cannot depend on the contents.
  const std::string bytesList = Frame(testutil::ListDesc(64, "L", kUintId)) +
                                Singleton(64, Unhex("01 07"));
  const std::string array23 = Frame(testutil::ArrayDesc(64, "A", kIntId, 2));
  // The record names type 65 before 65 is described, which a reader has to accept. The record's
  // name R matches nothing local; its field Fs is what counts.
  const std::string wideFloats =
      Frame(testutil::RecordDesc(64, "R", {{"Fs", 65}})) +
      Frame(testutil::ListDesc(65, "", kFloatId));
  const std::string stringMap =
      Frame(testutil::MapDesc(64, "M", kStringId, kIntId));
  struct Case {
    std::string_view name;
    std::string wire;
    std::function<Status(const std::string&)> read;
    std::string want;
  };
  // Turns a start value into a read function: its type selects the local type to decode into. The
  // lambda owns a copy, since the parameter is gone by the time the case runs, and is mutable so
  // that the read can fill that copy.
  auto into = [](auto holder) {
    return [holder](const std::string& wire) mutable {
      return ReadFrom(wire, holder);
    };
  };
  // Failures of type, count or name are expected with the text from P around them, while the range
  // texts stand bare. In the map case two pairs are announced and the bytes hold one.
  const Case cases[] = {
      {"double too large for float", Singleton(kFloatId, huge), into(0.0f),
       "value for \"float32\" out of range"},
      {"infinity fits a float", Singleton(kFloatId, inf), into(0.0f), "ok"},
      {"complex part too large",
       Singleton(kComplexId, std::string(1, '\0') + huge),
       into(std::complex<float>()), "value for \"complex64\" out of range"},
      {"element of a list field too large",
       wideFloats + Frame(Body().Int(64).Raw(Unhex("01 01")).Raw(huge)),
       into(reader::Narrow()), "value for \"element of Fs\" out of range"},
      {"float from an integer", Singleton(kIntId, "\x02"), into(0.0),
       P("decoding into local type float64, received remote type int")},
      {"byte string from a list of integers", bytesList,
       into(std::vector<uint8_t>()),
       P("decoding into local type bytes, received remote type L")},
      {"list of integers from a byte string",
       Singleton(kBytesId, Unhex("01 07")), into(std::vector<uint16_t>()),
       P("decoding into local type list<uint16>, received remote type "
         "bytes")},
      {"array of another length", array23 + Singleton(64, Unhex("02 02 04")),
       into(std::array<int16_t, 3>()),
       P("decoding into local type array<int16,3>, received remote type A")},
      {"array count not its length",
       array23 + Singleton(64, Unhex("03 02 04 06")),
       into(std::array<int16_t, 2>()), P(ArrayCountDiffersText(3, 2))},
      {"map of other keys", stringMap + Singleton(64, Unhex("00")),
       into(std::map<int64_t, int64_t>()),
       P("decoding into local type map<int64,int64>, received remote type "
         "M")},
      {"map announcing more pairs than it holds",
       stringMap + Singleton(64, Unhex("02 01 61 00")),
       into(std::map<std::string, int64_t>()), P(ListTooLongText(2))},
      {"interface from a text", Singleton(kStringId, Unhex("01 61")),
       into(Any()),
       P("local interface type Any can only be decoded from remote interface "
         "type; received concrete type string")},
      {"interface of an unknown name",
       Singleton(kInterfaceId, Unhex("06 6e 6f 62 6f 64 79 04 02 00 04")),
       into(Any()), P(InterfaceNameUnknownText("nobody"))},
      {"interface count past the message",
       Singleton(kInterfaceId, Unhex("07 6b 69 6e 64 73 2e 6e 04 05 00 04")),
       into(Any()), P(ByteCountTooLongText(5, 2))},
  };
  // Needed by the last case: with "kinds.n" unknown, the read would stop at the name and not reach
  // the byte count, which claims 5 where 2 are left.
  ASSERT_EQ(Text(RegisterInterfaceType<int64_t>("kinds.n")), "ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.read(c.wire)), c.want);
  }
}

TEST(Kinds, InterfaceValuesBothWays) {
  ASSERT_EQ(Text(RegisterInterfaceType<int64_t>("kinds.n")), "ok");
  ASSERT_EQ(Text(RegisterInterfaceType<Point>("kinds.Point")), "ok");
  // Names and types pair one to one: a taken name is refused for another type, and a named type is
  // refused a second name. The first pairing must survive both refusals, as the blocks below use
  // it.
  EXPECT_EQ(Text(RegisterInterfaceType<int32_t>("kinds.n")),
            P(InterfaceNameTakenText("kinds.n")));
  EXPECT_EQ(Text(RegisterInterfaceType<int64_t>("kinds.m")),
            P(InterfaceTypeNamedText("int64")));

  // The count 2 covers the 00 and the 04, which is the number 2 in signed form. The name and the
  // id stand outside it.
  const std::string nTwo =
      Body().Text("kinds.n").Int(kIntId).Uint(2).str() + Unhex("00 04");
  {
    SCOPED_TRACE("a number: 00 and the value after its id and count");
    const std::string wire = Singleton(kInterfaceId, nTwo);
    EXPECT_EQ(Hex(Written(Any(int64_t{2}))), Hex(wire));
    Any got;
    ASSERT_EQ(Text(ReadFrom(wire, got)), "ok");
    ASSERT_NE(got.Get<int64_t>(), nullptr);
    EXPECT_EQ(*got.Get<int64_t>(), 2);
    EXPECT_EQ(got.Get<Point>(), nullptr);
  }
  {
    SCOPED_TRACE("a record: its description inside the message, once");
    const TypeId point = IdOf<Point>();
    const std::string desc =
        testutil::RecordDesc(point, "Point", {{"X", 2}, {"Y", 2}});
    // One encoder for all three values, because what it has already described is the point: the
    // description inside the first message also serves the second Any and the plain Point after
    // it.
    StringSink sink;
    ValueEncoder enc(sink);
    ASSERT_EQ(Text(enc.WriteValue(Any(Point{1, -1}))), "ok");
    ASSERT_EQ(Text(enc.WriteValue(Any(Point{}))), "ok");
    ASSERT_EQ(Text(enc.WriteValue(Point{0, 3})), "ok");
    // The description stands between the name and the id and is not part of the count; the 5
    // covers just the record 01 02 01 01 00.
    const std::string first =
        Body().Text("kinds.Point").Raw(desc).Int(point).Uint(5).str() +
        Unhex("01 02 01 01 00");
    const std::string second =
        Body().Text("kinds.Point").Int(point).Uint(1).str() + Unhex("00");
    EXPECT_EQ(
        Hex(sink.data),
        Hex(Singleton(kInterfaceId, first) + Singleton(kInterfaceId, second) +
            Frame(Body().Int(point).Raw(Unhex("02 06 00")))));
    StringSource src(sink.data);
    ValueDecoder dec(src);
    Any a;
    // Starts with another type inside, so the read has to replace the held int64_t with a Point
    // and not try to decode into it.
    Any b(int64_t{9});
    Point c;
    ASSERT_EQ(Text(dec.ReadValue(a)), "ok");
    ASSERT_EQ(Text(dec.ReadValue(b)), "ok");
    ASSERT_EQ(Text(dec.ReadValue(c)), "ok");
    ASSERT_NE(a.Get<Point>(), nullptr);
    EXPECT_EQ(*a.Get<Point>(), (Point{1, -1}));
    ASSERT_NE(b.Get<Point>(), nullptr);
    EXPECT_EQ(*b.Get<Point>(), Point{});
    EXPECT_EQ(c, (Point{0, 3}));
  }
  {
    SCOPED_TRACE("a peer's own ids and layout, bytes after the value dropped");
    // The peer's record has Y as its first field, so 01 0e sets Y to 7 and X stays 0. The count is
    // 4 but the record ends after 3 bytes; the ff has to be skipped by the count.
    const std::string value =
        Body()
            .Text("kinds.Point")
            .Raw(testutil::RecordDesc(90, "P", {{"Y", 2}}))
            .Int(90)
            .Uint(4)
            .str() +
        Unhex("01 0e 00 ff");
    std::vector<Any> got;
    // The closing 00 is an empty name, which means nil. It is read as the second element only if
    // the ff before it was dropped.
    const std::string wire = Frame(testutil::ListDesc(91, "", kInterfaceId)) +
                             Singleton(91, Unhex("02") + value + Unhex("00"));
    ASSERT_EQ(Text(ReadFrom(wire, got)), "ok");
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[0].Get<Point>(), nullptr);
    EXPECT_EQ(*got[0].Get<Point>(), (Point{0, 7}));
    EXPECT_TRUE(got[1].IsNil());
  }
  {
    SCOPED_TRACE("a description that ends its message; the value goes on");
    // This message stops right after the description, before the id of the value. The next one
    // continues with id 92, count 3, the record 01 0a 00 and a nil element.
    const std::string head = Body()
                                 .Int(91)
                                 .Uint(0)
                                 .Uint(2)
                                 .Text("kinds.Point")
                                 .Raw(testutil::RecordDesc(92, "P", {{"X", 2}}))
                                 .str();
    const std::string rest =
        Body().Int(92).Uint(3).str() + Unhex("01 0a 00 00");
    const std::string wire = Frame(testutil::ListDesc(91, "", kInterfaceId)) +
                             Frame(head) + Frame(rest);
    std::vector<Any> got;
    ASSERT_EQ(Text(ReadFrom(wire, got)), "ok");
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[0].Get<Point>(), nullptr);
    EXPECT_EQ(*got[0].Get<Point>(), (Point{5, 0}));
    EXPECT_TRUE(got[1].IsNil());
    // A reader that frames values by their messages refuses it.
    StringSource src(wire);
    // With valuesSpanMessages off, the end of the first message is the end of the value, so the
    // missing id counts as an unexpected end of input.
    ValueDecoder framed(src,
                        {.maxMessage = 1 << 20, .valuesSpanMessages = false});
    EXPECT_EQ(Text(framed.ReadValue(got)), kUnexpectedEOF);
  }
  {
    SCOPED_TRACE("nil in a list; nil and unregistered refused at top level");
    const std::vector<Any> list = {Any(), Any(int64_t{2})};
    const TypeId id = IdOf<std::vector<Any>>();
    // The same nil that is refused at top level is a plain 00 inside a list, where the count
    // already tells the reader an element is there.
    EXPECT_EQ(Hex(Written(list)),
              Hex(Frame(testutil::ListDesc(id, "", kInterfaceId)) +
                  Singleton(id, Unhex("02 00") + nTwo)));
    StringSink sink;
    ValueEncoder enc(sink);
    EXPECT_EQ(Text(enc.WriteValue(Any())), P(kNilValue));
    // This relies on std::string having no registered name in this program; registering one in
    // another test would change the result here and in the block below.
    EXPECT_EQ(Text(enc.WriteValue(Any(std::string("x")))),
              P(InterfaceNotRegisteredText("string")));
    EXPECT_EQ(sink.data, "");
  }
  {
    SCOPED_TRACE("a description inside a value that failed goes out again");
    StringSink sink;
    ValueEncoder enc(sink);
    // The order matters: the Point comes first, so its description is already in the buffer when
    // the text fails and the whole value is thrown away.
    const std::vector<Any> bad = {Any(Point{}), Any(std::string("x"))};
    EXPECT_EQ(Text(enc.WriteValue(bad)),
              P(InterfaceNotRegisteredText("string")));
    sink.data.clear();
    // The encoder must have forgotten that it described Point. Otherwise this message would carry
    // an id that the peer was never told about.
    ASSERT_EQ(Text(enc.WriteValue(Any(Point{}))), "ok");
    const TypeId point = IdOf<Point>();
    EXPECT_EQ(Hex(sink.data),
              Hex(Singleton(kInterfaceId,
                            Body()
                                .Text("kinds.Point")
                                .Raw(testutil::RecordDesc(point, "Point",
                                                          {{"X", 2}, {"Y", 2}}))
                                .Int(point)
                                .Uint(1)
                                .Raw(Unhex("00"))
                                .str())));
  }
}

}  // namespace
}  // namespace chatrpc::codec
