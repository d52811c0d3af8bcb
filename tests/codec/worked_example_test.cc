// The bytes a client writes on a new connection, checked against the layout
// written out by hand, and read back by a fresh decoder.

#include "tests/testutil/worked_example.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "codec/internal/descriptions.h"
#include "rpc/records.h"
#include "tests/testutil/hex.h"

namespace chatrpc::codec {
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

using ::chatrpc::testutil::kFirstJoinHex;
using ::chatrpc::testutil::kFirstSendDescriptionsHex;
using ::chatrpc::testutil::kFirstSendHeaderHex;
using ::chatrpc::testutil::kFirstSendMessageHex;

// The first SendMessage whole: its header, the descriptions, the Message.
const std::string kSendHi = std::string(kFirstSendHeaderHex) + " " +
                            std::string(kFirstSendDescriptionsHex) + " " +
                            std::string(kFirstSendMessageHex);

TEST(WorkedExample, FirstJoinIs77Bytes) {
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_TRUE(enc.WriteValue(Request{"ChatServer.Join", 0}).ok());
  ASSERT_TRUE(enc.WriteValue(std::string("alice")).ok());
  EXPECT_EQ(sink.data.size(), 77u);
  EXPECT_EQ(
      ::chatrpc::testutil::Hex(sink.data),
      ::chatrpc::testutil::Hex(::chatrpc::testutil::Unhex(kFirstJoinHex)));
}

TEST(WorkedExample, FirstSendDescribesMessageAndTime) {
  StringSink sink;
  ValueEncoder enc(sink);
  ASSERT_TRUE(enc.WriteValue(Request{"ChatServer.Join", 0}).ok());
  ASSERT_TRUE(enc.WriteValue(std::string("alice")).ok());
  sink.data.clear();
  ASSERT_TRUE(enc.WriteValue(Request{"ChatServer.SendMessage", 1}).ok());
  ASSERT_TRUE(enc.WriteValue(Message{"alice", "hi", Time{}}).ok());
  EXPECT_EQ(::chatrpc::testutil::Hex(sink.data),
            ::chatrpc::testutil::Hex(::chatrpc::testutil::Unhex(kSendHi)));
  // Later sends carry the values alone.
  sink.data.clear();
  ASSERT_TRUE(enc.WriteValue(Message{"alice", "hi", Time{}}).ok());
  EXPECT_EQ(::chatrpc::testutil::Hex(sink.data),
            ::chatrpc::testutil::Hex(
                ::chatrpc::testutil::Unhex(kFirstSendMessageHex)));
}

TEST(WorkedExample, ReadsBackWhatItWrote) {
  StringSource src(
      ::chatrpc::testutil::Unhex(std::string(kFirstJoinHex) + " " + kSendHi));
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
}  // namespace chatrpc::codec
