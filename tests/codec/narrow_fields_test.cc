// Integers read into fields narrower than 64 bits: a value that does not fit
// is refused with the field's name, never cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codec/codec.h"

namespace chatrpc::codec::narrow_test {

// What a peer with 64-bit fields sends.
struct Wide {
  int64_t Small = 0;
  uint64_t Port = 0;
  std::vector<int64_t> Values;
};
// What this side holds: the same names, narrower kinds.
struct Narrow {
  int8_t Small = 0;
  uint16_t Port = 0;
  std::vector<int16_t> Values;
};

}  // namespace chatrpc::codec::narrow_test

CHATRPC_RECORD(chatrpc::codec::narrow_test::Wide, Small, Port, Values);
CHATRPC_RECORD(chatrpc::codec::narrow_test::Narrow, Small, Port, Values);

namespace chatrpc::codec::narrow_test {
namespace {

struct NarrowCase {
  std::string_view name;
  Wide sent;
  std::string_view error;  // empty: read as sent
};

TEST(NarrowFields, RefuseValuesThatDoNotFit) {
  const NarrowCase cases[] = {
      {"largest and smallest fit", {127, 65535, {32767, -32768}}, ""},
      {"signed one past the top",
       {128, 0, {}},
       "value for \"Small\" out of range"},
      {"signed one past the bottom",
       {-129, 0, {}},
       "value for \"Small\" out of range"},
      {"unsigned one past the top",
       {0, 65536, {}},
       "value for \"Port\" out of range"},
      {"list element",
       {0, 0, {1, 32768}},
       "value for \"element of Values\" out of range"},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringSink sink;
    ValueEncoder enc(sink);
    ASSERT_TRUE(enc.WriteValue(c.sent).ok());
    StringSource src(sink.data);
    ValueDecoder dec(src);
    Narrow got;
    Status s = dec.ReadValue(got);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.text();
      EXPECT_EQ(got.Small, c.sent.Small);
      EXPECT_EQ(got.Port, c.sent.Port);
      EXPECT_EQ(std::vector<int64_t>(got.Values.begin(), got.Values.end()),
                c.sent.Values);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.text(), c.error);
    }
  }
}

}  // namespace
}  // namespace chatrpc::codec::narrow_test
