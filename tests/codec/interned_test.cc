// Descriptions and plans shared between streams: equal values are held once,
// a full pool keeps new values private, and what one peer describes never
// changes how another peer's values are read.

#include "codec/internal/interned.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/internal/matching.h"
#include "codec/internal/peer_types.h"
#include "tests/codec/wire_builder.h"

namespace shared {
struct Box {
  std::vector<std::string> Items;
};
}  // namespace shared
CHATRPC_RECORD(shared::Box, Items);

namespace chatrpc::codec {
namespace {

using internal::Interned;
using internal::kMaxInterned;
using internal::Plan;
using internal::RemoteType;
using testutil::Body;
using testutil::Frame;
using testutil::ListDesc;
using testutil::MapDesc;
using testutil::RecordDesc;
using testutil::Text;

RemoteType Record(std::string name, std::vector<internal::RemoteField> f) {
  RemoteType t;
  t.alt = RemoteType::Alt::kRecord;
  t.name = std::move(name);
  t.fields = std::move(f);
  return t;
}

TEST(Interned, EqualValuesShareOneCopyWhileHeld) {
  const std::size_t before = Interned<RemoteType>::PoolSize();
  {
    auto a = Interned<RemoteType>::Of(Record("M", {{"UserID", 6}}));
    auto b = Interned<RemoteType>::Of(Record("M", {{"UserID", 6}}));
    auto otherId = Interned<RemoteType>::Of(Record("M", {{"UserID", 7}}));
    auto otherName = Interned<RemoteType>::Of(Record("M", {{"UserId", 6}}));
    EXPECT_TRUE(a.pooled());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), otherId.get());
    EXPECT_NE(a.get(), otherName.get());
    EXPECT_EQ(Interned<RemoteType>::PoolSize(), before + 3);
    b = Interned<RemoteType>();  // a holds it still
    EXPECT_EQ(a->fields.at(0).name, "UserID");
    EXPECT_EQ(Interned<RemoteType>::PoolSize(), before + 3);
  }
  // The last holder's going takes each value out of the pool.
  EXPECT_EQ(Interned<RemoteType>::PoolSize(), before);
}

TEST(Interned, FullPoolKeepsNewValuesPrivate) {
  const std::size_t before = Interned<Plan>::PoolSize();
  ASSERT_LT(before, kMaxInterned);
  std::vector<Interned<Plan>> held;
  for (std::size_t i = 0; Interned<Plan>::PoolSize() < kMaxInterned; ++i) {
    held.push_back(Interned<Plan>::Of(Plan{{}, static_cast<int>(i)}));
  }
  auto extra = Interned<Plan>::Of(Plan{{}, -1});
  auto again = Interned<Plan>::Of(Plan{{}, -1});
  auto shared = Interned<Plan>::Of(Plan{{}, 0});
  EXPECT_FALSE(extra.pooled());
  EXPECT_EQ(extra->matched, -1);
  EXPECT_NE(extra.get(), again.get());
  EXPECT_TRUE(shared.pooled());
  EXPECT_EQ(shared.get(), held.front().get());
  EXPECT_EQ(Interned<Plan>::PoolSize(), kMaxInterned);
  held.clear();
  shared = Interned<Plan>();
  EXPECT_EQ(Interned<Plan>::PoolSize(), before);
}

// Both peers describe Box (65) alike, with Items of their own type 66: a
// list of texts on one stream, a map on the other. The record's description
// is shared, but each stream matches it by its own 66.
std::string BoxStream(const std::string& items66) {
  return Frame(items66) + Frame(RecordDesc(65, "Box", {{"Items", 66}})) +
         Frame(Body().Int(65).Delta(1).Uint(2).Text("a").Text("b").End());
}

TEST(SharedDescriptions, EachStreamMatchesByItsOwnNestedTypes) {
  StringSource listSrc(BoxStream(ListDesc(66, "[]string", 6)) +
                       Frame(Body().Int(65).Delta(1).Uint(1).Text("c").End()));
  StringSource mapSrc(BoxStream(MapDesc(66, "map[string]string", 6, 6)));
  ValueDecoder listDec(listSrc);
  ValueDecoder mapDec(mapSrc);
  shared::Box box;
  ASSERT_EQ(Text(listDec.ReadValue(box)), "ok");
  EXPECT_EQ(box.Items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(
      Text(mapDec.ReadValue(box)),
      testutil::P("wrong type (list<string>) for received field Box.Items"));
  ASSERT_EQ(Text(listDec.ReadValue(box)), "ok");
  EXPECT_EQ(box.Items, (std::vector<std::string>{"c"}));
}

// With the pool of descriptions full, a stream keeps its own and reads as
// before.
TEST(SharedDescriptions, StreamReadsWithThePoolFull) {
  std::vector<Interned<RemoteType>> held;
  for (int i = 0; Interned<RemoteType>::PoolSize() < kMaxInterned; ++i) {
    held.push_back(
        Interned<RemoteType>::Of(Record("filler" + std::to_string(i), {})));
  }
  StringSource src(BoxStream(ListDesc(66, "[]string", 6)));
  ValueDecoder dec(src);
  shared::Box box;
  ASSERT_EQ(Text(dec.ReadValue(box)), "ok");
  EXPECT_EQ(box.Items, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace chatrpc::codec
