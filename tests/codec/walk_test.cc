// ValueDecoder::WalkValue: the skipping walk with a visitor that sees what
// it passes. What it shows is checked through the stream dump (tests/dump);
// here, the bounds that keep a hostile value from taking the stack.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/codec.h"
#include "tests/codec/wire_builder.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
namespace {

using ::chatrpc::testutil::Unhex;
using testutil::Body;
using testutil::Frame;
using testutil::ListDesc;
using testutil::RecordDesc;
using testutil::Text;

// Walked on a thread with the default stack, as a reading thread would.
std::string WalkOnThread(const std::string& wire) {
  std::string text;
  std::thread reader([&] {
    StringSource src(wire);
    ValueDecoder dec(src);
    ValueVisitor ignore;
    text = Text(dec.WalkValue(ignore));
  });
  reader.join();
  return text;
}

// A record that holds a list of itself, nested far deeper than the bound.
TEST(WalkValue, DeeplyNestedRecordsStopAtTheBound) {
  Body value;
  value.Int(64);
  for (int i = 0; i < 100'000; ++i) value.Raw(Unhex("01 01"));  // Kids: 1
  EXPECT_EQ(WalkOnThread(Frame(RecordDesc(64, "Node", {{"Kids", 65}})) +
                         Frame(ListDesc(65, "", 64)) + Frame(value.str())),
            "invalid nesting depth");
}

// Dynamically typed values each holding the next, `levels` deep, the int 1
// at the bottom. Each level: the name, the concrete type's id and the byte
// count of its value, which for all but the last is the zero delta of a
// singleton and the next level.
std::string NestedDynamic(int levels) {
  const std::string inner = Unhex("00 02");
  std::vector<std::string> heads(levels);
  std::size_t counted = inner.size();
  for (int i = levels - 1; i >= 0; --i) {
    heads[i] = Body()
                   .Text("i")
                   .Int(i == levels - 1 ? kIntId : kInterfaceId)
                   .Uint(counted)
                   .str();
    counted += 1 + heads[i].size();
  }
  std::string body = Body().Int(kInterfaceId).Uint(0).str();
  for (int i = 0; i < levels; ++i) {
    if (i > 0) body += '\0';
    body += heads[i];
  }
  return Frame(body + inner);
}

// A skip passes over the outermost value's bytes; a walk goes into each.
TEST(WalkValue, DeeplyNestedDynamicValuesStopAtTheBound) {
  EXPECT_EQ(WalkOnThread(NestedDynamic(100)), "ok");
  const std::string deep = NestedDynamic(100'000);
  StringSource src(deep);
  ValueDecoder dec(src);
  EXPECT_EQ(Text(dec.SkipValue()), "ok");
  EXPECT_EQ(WalkOnThread(deep), "invalid nesting depth");
}

}  // namespace
}  // namespace chatrpc::codec
