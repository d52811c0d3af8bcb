/*
 * Pins the form in which a chat entry is stored in a Redis stream, in both directions. One example
 * is held twice, as flat texts and as a SharedEntry; encoding must turn the second into the first
 * and decoding must do the reverse. Further cases change one text of the example at a time.
 * Replies are built in memory by a small helper, so no Redis server is involved.
 */
#include "server/redis_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/redis_keys.h"

namespace chatrpc::server {
namespace {

// A flat array reply of text fields, as XREAD returns an entry's fields.
class Fields {
 public:
  explicit Fields(std::vector<std::string> texts) : texts_(std::move(texts)) {
    // The reply structs only point at the texts, so texts_ must not change after this loop.
    for (std::string& t : texts_) {
      redisReply r{};
      r.type = REDIS_REPLY_STRING;
      r.str = t.data();
      r.len = t.size();
      items_.push_back(r);
    }
    // A second loop, because push_back may move the items while the vector grows; their addresses
    // are taken only once all are in place.
    for (redisReply& r : items_) pointers_.push_back(&r);
    array_.type = REDIS_REPLY_ARRAY;
    array_.elements = pointers_.size();
    array_.element = pointers_.data();
  }
  // Valid only while this object lives, since the array, its elements and their texts are all
  // members.
  const redisReply* get() const { return &array_; }

 private:
  std::vector<std::string> texts_;
  std::vector<redisReply> items_;
  std::vector<redisReply*> pointers_;
  redisReply array_{};
};

// Names and values alternate, so a value sits at an odd index. The text at index 5 is the
// timestamp: seconds, nanoseconds, zone number and fixed offset in seconds, here 63870000000, 5, 2
// for kFixed, and 3600.
const std::vector<std::string> kExampleFields = {"u", "alice",
                                                 "c", "hi",
                                                 "t", "63870000000 5 2 3600",
                                                 "i", "9f3c0a1b2c3d4e5f",
                                                 "x", "alice"};

SharedEntry ExampleEntry() {
  SharedEntry e;
  e.message.UserID = "alice";
  e.message.Content = "hi";
  e.message.Timestamp.seconds = 63870000000;
  e.message.Timestamp.nanos = 5;
  e.message.Timestamp.zone = codec::Time::Zone::kFixed;
  e.message.Timestamp.fixedOffset = 3600;
  e.instance = "9f3c0a1b2c3d4e5f";
  e.except = "alice";
  return e;
}

// The worked example beside the entry form, both ways.
TEST(RedisEntry, WritesAndReadsTheDocumentedForm) {
  std::vector<std::string> want = {"XADD", "chat:log", "MAXLEN",
                                   "~",    "1000",     "*"};
  // The fields follow the six words of the command in this same order; the comparison is exact, so
  // reordering them fails.
  want.insert(want.end(), kExampleFields.begin(), kExampleFields.end());
  EXPECT_EQ(AppendEntryCommand(Keys("chat").Log(), 1000, ExampleEntry()), want);

  Fields fields(kExampleFields);
  Result<SharedEntry> e = DecodeEntry(fields.get());
  ASSERT_TRUE(e.ok()) << e.status().text();
  const SharedEntry w = ExampleEntry();
  EXPECT_EQ(e->message, w.message);
  EXPECT_EQ(e->instance, w.instance);
  EXPECT_EQ(e->except, w.except);
}

// Streams written by every earlier version hold these zone numbers.
TEST(RedisEntry, ZoneNumbersAreFixed) {
  const std::pair<codec::Time::Zone, std::string> cases[] = {
      {codec::Time::Zone::kUTC, "0"},
      {codec::Time::Zone::kLocal, "1"},
      {codec::Time::Zone::kFixed, "2"},
  };
  for (const auto& [zone, number] : cases) {
    SCOPED_TRACE(number);
    SharedEntry e = ExampleEntry();
    e.message.Timestamp.zone = zone;
    // Index 11 is the timestamp: six command words, then index 5 of the fields. The offset 3600 is
    // written whatever the zone.
    EXPECT_EQ(AppendEntryCommand("k", 1, e)[11],
              "63870000000 5 " + number + " 3600");
    std::vector<std::string> texts = kExampleFields;
    texts[5] = "1 0 " + number + " 0";
    Fields fields(texts);
    Result<SharedEntry> read = DecodeEntry(fields.get());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->message.Timestamp.zone, zone);
  }
}

// Each case starts from the example and breaks it one way.
TEST(RedisEntry, RefusesWhatIsNotAChatEntry) {
  struct Case {
    const char* name;
    // An even index replaces a field's name, so the decoder no longer finds it; 5 replaces the
    // timestamp's value.
    std::size_t field;  // the one text of kExampleFields replaced
    std::string value;
  };
  const Case cases[] = {
      {"zone no version wrote", 5, "1 0 3 0"},
      {"negative zone", 5, "1 0 -1 0"},
      {"nanos past a second", 5, "1 1000000000 0 0"},
      {"negative nanos", 5, "1 -1 0 0"},
      {"three numbers", 5, "1 0 0"},
      {"five numbers", 5, "1 0 0 0 0"},
      {"not a number", 5, "1 0 0 x"},
      {"double space", 5, "1  0 0 0"},
      {"no user field", 0, "user"},
      {"no content field", 2, "content"},
      {"no stamp field", 4, "stamp"},
      {"no instance field", 6, "instance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts = kExampleFields;
    texts[c.field] = c.value;
    Fields fields(texts);
    Result<SharedEntry> e = DecodeEntry(fields.get());
    ASSERT_FALSE(e.ok());
    // Every kind of damage gives the same text, so callers can compare against one constant.
    EXPECT_EQ(e.status().text(), kForeignEntry);
  }
  // Dropping the last value leaves nine texts, a name without its value, which must be refused
  // too.
  std::vector<std::string> odd = kExampleFields;
  odd.pop_back();
  Fields fields(odd);
  EXPECT_FALSE(DecodeEntry(fields.get()).ok());
}

}  // namespace
}  // namespace chatrpc::server
