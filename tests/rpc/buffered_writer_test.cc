// The write buffer in front of a connection: when bytes leave, and how a
// failure is kept.

#include "rpc/internal/buffered_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/rpc_client.h"

namespace chatrpc::rpc::internal {
namespace {

// A connection that records each write, and can be told to fail or to take
// fewer bytes than offered.
class FakeConn : public RawWriter {
 public:
  // Each attempt is recorded before its outcome is decided, with all the bytes offered. So
  // writes.size() counts failed attempts too, and a short write still shows its full size.
  // failWith takes precedence over takeAtMost.
  Status Write(std::string_view bytes, std::size_t* written) override {
    writes.emplace_back(bytes);
    if (!failWith.empty()) {
      *written = 0;
      return Status::Error(failWith);
    }
    *written = takeAtMost < bytes.size() ? takeAtMost : bytes.size();
    return {};
  }
  std::string All() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }
  std::vector<std::size_t> Sizes() const {
    std::vector<std::size_t> sizes;
    for (const std::string& w : writes) sizes.push_back(w.size());
    return sizes;
  }

  std::vector<std::string> writes;
  std::string failWith;
  std::size_t takeAtMost = SIZE_MAX;
};

// The bytes run through 50 consecutive values from first and start over: in Bytes(52, 'a'), index
// 50 is 'a' again and index 51 is 'b'. Runs with different starts differ, so a swap of two writes
// shows in All().
std::string Bytes(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 50);
  return s;
}

TEST(BufferedWriter, CallThatFitsLeavesInOneSendAtFlush) {
  FakeConn conn;
  BufferedWriter w(conn);
  for (char c : {'a', 'b', 'c'}) ASSERT_TRUE(w.Write(Bytes(100, c)).ok());
  EXPECT_TRUE(conn.writes.empty());
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(conn.Sizes(), std::vector<std::size_t>{300});
  EXPECT_EQ(conn.All(), Bytes(100, 'a') + Bytes(100, 'b') + Bytes(100, 'c'));
  // Nothing buffered: a second flush sends nothing.
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(conn.writes.size(), 1u);
}

TEST(BufferedWriter, FlushesByItselfWhenFull) {
  FakeConn conn;
  BufferedWriter w(conn);
  // Either string fits the buffer alone, but the two together do not. The second write tops the
  // buffer up with the first kWriteBufferSize - 3000 bytes of b, sends it full, and keeps the rest
  // for Flush.
  const std::string a = Bytes(3000, 'a'), b = Bytes(3000, 'b');
  ASSERT_TRUE(w.Write(a).ok());
  ASSERT_TRUE(w.Write(b).ok());
  EXPECT_EQ(conn.Sizes(), std::vector<std::size_t>{kWriteBufferSize});
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(conn.Sizes(), (std::vector<std::size_t>{kWriteBufferSize,
                                                    6000 - kWriteBufferSize}));
  EXPECT_EQ(conn.All(), a + b);
}

TEST(BufferedWriter, ExactlyFullBufferWaitsForFlush) {
  FakeConn conn;
  BufferedWriter w(conn);
  ASSERT_TRUE(w.Write(Bytes(kWriteBufferSize - 1, 'a')).ok());
  ASSERT_TRUE(w.Write("z").ok());
  EXPECT_TRUE(conn.writes.empty());
  ASSERT_TRUE(w.Write("y").ok());  // one past: the full buffer leaves
  EXPECT_EQ(conn.Sizes(), std::vector<std::size_t>{kWriteBufferSize});
}

TEST(BufferedWriter, LargeWriteIntoEmptyBufferLeavesWhole) {
  FakeConn conn;
  BufferedWriter w(conn);
  // The extra 7 bytes make the size no multiple of the buffer, so sending in buffer-sized pieces
  // would show as several writes or a remainder in buffered().
  const std::string big = Bytes(3 * kWriteBufferSize + 7, 'a');
  ASSERT_TRUE(w.Write(big).ok());
  EXPECT_EQ(conn.Sizes(), std::vector<std::size_t>{big.size()});
  EXPECT_EQ(w.buffered(), 0u);
}

TEST(BufferedWriter, RemembersFirstFailureWithoutTouchingConnection) {
  FakeConn conn;
  BufferedWriter w(conn);
  // Something has to be buffered here, since a flush of an empty buffer would not reach the
  // connection and could not fail.
  ASSERT_TRUE(w.Write("header").ok());
  conn.failWith = "write tcp a->b: Broken pipe";
  Status first = w.Flush();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.text(), "write tcp a->b: Broken pipe");
  // A new text tells the remembered failure from a fresh one: if a later call reached the
  // connection, this text would come back.
  conn.failWith = "a later, different failure";
  const std::size_t writes = conn.writes.size();
  // All three calls run, left to right, before the loop body starts. The last is larger than the
  // buffer, so it covers the path that otherwise goes straight to the connection.
  for (Status s : {w.Write("x"), w.Flush(), w.Write(Bytes(10000, 'a'))}) {
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.text(), "write tcp a->b: Broken pipe");
  }
  EXPECT_EQ(conn.writes.size(), writes);
}

TEST(BufferedWriter, FewerBytesTakenWithoutFailureIsShortWrite) {
  struct Case {
    std::string_view name;
    std::size_t size;  // bytes written before the flush
  };
  // The 10 bytes stay buffered, so the short write appears at Flush. The 10000 exceed the buffer,
  // so Write itself reports it and the flush below is skipped.
  for (Case c : {Case{"at flush", 10}, Case{"large write", 10000}}) {
    SCOPED_TRACE(c.name);
    FakeConn conn;
    conn.takeAtMost = 3;
    BufferedWriter w(conn);
    Status s = w.Write(Bytes(c.size, 'a'));
    if (s.ok()) s = w.Flush();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.text(), kShortWrite);
    const std::size_t writes = conn.writes.size();
    Status later = w.Write("more");
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.text(), kShortWrite);
    EXPECT_EQ(conn.writes.size(), writes);
  }
}

TEST(BufferedWriter, FailKeepsEverythingBack) {
  FakeConn conn;
  BufferedWriter w(conn);
  ASSERT_TRUE(w.Write("half a call").ok());
  w.Fail(Status::Error("codec: cannot encode nil value"));
  Status s = w.Flush();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.text(), "codec: cannot encode nil value");
  EXPECT_TRUE(conn.writes.empty());
}

}  // namespace
}  // namespace chatrpc::rpc::internal
