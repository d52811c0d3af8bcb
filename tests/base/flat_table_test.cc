#include "base/flat_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace chatrpc::base {
namespace {

struct Named {
  uint32_t id = 0;  // 0: an empty slot
  std::string name;
};
struct ById {
  using Key = uint32_t;
  static Key KeyOf(const Named& e) { return e.id; }
  static bool IsEmpty(const Named& e) { return e.id == 0; }
  // All keys alike in their low bits, so that probes run past each other.
  static std::size_t Hash(Key id) { return id; }
};

// Keys added in rising, falling and scattered order are all found with their
// entries through every growth of the table, and keys never added are not.
TEST(FlatTable, FindsEveryAddedKeyThroughGrowth) {
  std::vector<std::vector<uint32_t>> orders(3);
  for (uint32_t i = 1; i <= 1000; ++i) {
    orders[0].push_back(64 + i);
    orders[1].push_back(100'000 - i);
    orders[2].push_back(i * 1024);
  }
  for (const std::vector<uint32_t>& keys : orders) {
    SCOPED_TRACE(keys.front());
    FlatTable<Named, ById> table;
    EXPECT_EQ(table.Find(keys.front()), nullptr);
    for (std::size_t n = 0; n < keys.size(); ++n) {
      table.Add({keys[n], std::to_string(keys[n])});
      ASSERT_EQ(table.size(), n + 1);
    }
    for (uint32_t k : keys) {
      const Named* e = table.Find(k);
      ASSERT_NE(e, nullptr) << k;
      EXPECT_EQ(e->name, std::to_string(k));
    }
    EXPECT_EQ(table.Find(3), nullptr);
    EXPECT_EQ(table.Find(200'000), nullptr);
  }
}

TEST(FlatTable, FoundEntryCanBeChanged) {
  FlatTable<Named, ById> table;
  table.Add({7, "a"});
  Named* found = table.Find(7);
  ASSERT_NE(found, nullptr);
  found->name = std::string(1, 'b');
  EXPECT_EQ(table.Find(7)->name, "b");
}

}  // namespace
}  // namespace chatrpc::base
