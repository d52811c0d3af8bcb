// The bytes a client writes on a new connection, checked against the layout
// written out by hand, and read back by a fresh decoder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "rpc/records.h"
#include "tests/testutil/hex.h"

namespace codec {
namespace {

using chat::Message;
using rpc::Request;

// The client's ids follow the order of first writing: Request 64, then
// Message 65 and its Time 66. Fixed here before any test writes a value.
class ClientIds : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(internal::Register(TypeOf<Request>::Get()).id, 64);
    ASSERT_EQ(internal::Register(TypeOf<Message>::Get()).id, 65);
    ASSERT_EQ(internal::Register(TypeOf<Time>::Get()).id, 66);
  }
};
const auto* const kClientIds = testing::AddGlobalTestEnvironment(new ClientIds);

constexpr std::string_view kJoinAlice =
    "2e 7f 03 01 01 07 52 65 71 75 65 73 74 01 ff 80 00 01 02"
    " 01 0d 53 65 72 76 69 63 65 4d 65 74 68 6f 64 01 0c 00"
    " 01 03 53 65 71 01 06 00 00 00"
    " 14 ff 80 01 0f 43 68 61 74 53 65 72 76 65 72 2e 4a 6f 69 6e 00"
    " 08 0c 00 05 61 6c 69 63 65";

constexpr std::string_view kSendHi =
    "1d ff 80 01 16 43 68 61 74 53 65 72 76 65 72 2e 53 65 6e 64 4d 65 73 73"
    " 61 67 65 01 01 00"
    " 3b ff 81 03 01 01 07 4d 65 73 73 61 67 65 01 ff 82 00 01 03"
    " 01 06 55 73 65 72 49 44 01 0c 00"
    " 01 07 43 6f 6e 74 65 6e 74 01 0c 00"
    " 01 09 54 69 6d 65 73 74 61 6d 70 01 ff 84 00"
    " 00 00"
    " 10 ff 83 05 01 01 04 54 69 6d 65 01 ff 84 00 00 00"
    " 0e ff 82 01 05 61 6c 69 63 65 01 02 68 69 00";

TEST(WorkedExample, FirstJoinIs77Bytes) {
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_TRUE(enc.WriteValue(Request{"ChatServer.Join", 0}).ok());
  ASSERT_TRUE(enc.WriteValue(std::string("alice")).ok());
  EXPECT_EQ(sink.data.size(), 77u);
  EXPECT_EQ(::testutil::Hex(sink.data),
            ::testutil::Hex(::testutil::Unhex(kJoinAlice)));
}

TEST(WorkedExample, FirstSendDescribesMessageAndTime) {
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_TRUE(enc.WriteValue(Request{"ChatServer.Join", 0}).ok());
  ASSERT_TRUE(enc.WriteValue(std::string("alice")).ok());
  sink.data.clear();
  ASSERT_TRUE(enc.WriteValue(Request{"ChatServer.SendMessage", 1}).ok());
  ASSERT_TRUE(enc.WriteValue(Message{"alice", "hi", Time{}}).ok());
  EXPECT_EQ(::testutil::Hex(sink.data),
            ::testutil::Hex(::testutil::Unhex(kSendHi)));
  // Later sends carry the values alone.
  sink.data.clear();
  ASSERT_TRUE(enc.WriteValue(Message{"alice", "hi", Time{}}).ok());
  EXPECT_EQ(::testutil::Hex(sink.data),
            "0e ff 82 01 05 61 6c 69 63 65 01 02 68 69 00");
}

TEST(WorkedExample, ReadsBackWhatItWrote) {
  StringSource src(
      ::testutil::Unhex(std::string(kJoinAlice) + " " + std::string(kSendHi)));
  ValueDecoder dec(src);
  Request req;
  std::string user;
  ASSERT_TRUE(dec.ReadValue(req).ok());
  EXPECT_EQ(req, (Request{"ChatServer.Join", 0}));
  ASSERT_TRUE(dec.ReadValue(user).ok());
  EXPECT_EQ(user, "alice");
  ASSERT_TRUE(dec.ReadValue(req).ok());
  EXPECT_EQ(req, (Request{"ChatServer.SendMessage", 1}));
  Message m;
  Status s = dec.ReadValue(m);
  ASSERT_TRUE(s.ok()) << s.text();
  EXPECT_EQ(m, (Message{"alice", "hi", Time{}}));
  s = dec.ReadValue(m);
  EXPECT_EQ(s.text(), "EOF");
}

}  // namespace
}  // namespace codec
