// RpcClient against a scripted service on loopback: the bytes of the first
// calls, how replies find their calls, every failure a caller can see, Close,
// and calls from several threads racing Close and a dying peer.

#include "rpc/rpc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "chat/protocol.h"
#include "net/net.h"
#include "rpc/internal/client_access.h"
#include "rpc/records.h"
#include "tests/testutil/hex.h"
#include "tests/testutil/rpc_peer.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/worked_example.h"

namespace chatrpc::rpc {
namespace {

using ::chatrpc::testutil::Succeeds;

using chat::Message;
using internal::ClientAccess;
using rpc::Request;
using testing::StartsWith;
using testutil::AsyncCall;
using testutil::Peer;
using testutil::StreamBytes;
using StringCall = AsyncCall<std::string, std::string>;

// TypeIds are given per process, in the order types are first written. A
// chat client writes Request first, then Message (and Time with it): pin
// that order before any test writes a value, so the byte-exact tests below
// see the ids a client sees (Request 64, Message 65, Time 66) whichever test
// runs first.
class PinTypeIds : public testing::Environment {
 public:
  void SetUp() override {
    codec::StringSink sink;
    codec::ValueEncoder enc(sink);
    ASSERT_TRUE(enc.WriteValue(Request{}).ok());
    ASSERT_TRUE(enc.WriteValue(Message{}).ok());
  }
};
testing::Environment* const kPinTypeIds =
    testing::AddGlobalTestEnvironment(new PinTypeIds);

using ::chatrpc::testutil::Unhex;

std::string Text(std::string_view s) { return std::string(s); }

// A client connected to a scripted peer through the real Connect.
class RpcClientTest : public testing::Test {
 protected:
  void SetUp() override { Reconnect(); }

  // A new client and peer; the old ones are closed.
  void Reconnect() {
    client_.reset();
    Result<std::unique_ptr<RpcClient>> c =
        RpcClient::Connect("tcp", listener_.address());
    ASSERT_THAT(c, Succeeds());
    client_ = std::move(c.value());
    peer_ = std::make_unique<Peer>(listener_.Accept());
    ASSERT_TRUE(peer_->connected());
  }

  // The connection as the client's read and write failures name it.
  std::string ConnText() {
    return net::ConnectionText(ClientAccess::Fd(*client_));
  }

  // Reads n call headers (skipping the arguments): their Seq by method.
  std::map<std::string, uint64_t> ReadHeaders(int n) {
    std::map<std::string, uint64_t> seqs;
    for (int i = 0; i < n; ++i) {
      Request h = peer_->ReadCallHeader();
      seqs[h.ServiceMethod] = h.Seq;
    }
    return seqs;
  }

  testutil::Listener listener_;
  std::unique_ptr<RpcClient> client_;
  std::unique_ptr<Peer> peer_;
};

TEST_F(RpcClientTest, FirstCallsWriteExactBytes) {
  // Join by alice: the Request description, the header with Seq 0 left
  // out, the text.
  const std::string join = Unhex(::chatrpc::testutil::kFirstJoinHex);
  ASSERT_EQ(join.size(), 77u);
  // SendMessage by alice with "hi", Seq 1: the header, then the Message and
  // Time descriptions ahead of the first Message.
  const std::string header1 = Unhex(::chatrpc::testutil::kFirstSendHeaderHex);
  const std::string descriptions =
      Unhex(::chatrpc::testutil::kFirstSendDescriptionsHex);
  const std::string message = Unhex(::chatrpc::testutil::kFirstSendMessageHex);
  // The same call again, Seq 2: no descriptions this time.
  std::string header2 = header1;
  header2[header2.size() - 2] = 2;

  StreamBytes replies;
  {
    StringCall call(*client_, "ChatServer.Join", "alice");
    // Also shows that nothing was sent when connecting: these are the
    // first bytes on the stream.
    EXPECT_EQ(peer_->ReadExactly(join.size()), join);
    ASSERT_TRUE(
        peer_->Send(replies.Reply(0, "", std::string("ok")).Take()).ok());
    ASSERT_THAT(call.Result(), Succeeds());
  }
  const Message hi{"alice", "hi", {}};
  struct Send {
    uint64_t seq;
    std::string want;
  };
  for (const Send& send : {Send{1, header1 + descriptions + message},
                           Send{2, header2 + message}}) {
    SCOPED_TRACE(send.seq);
    AsyncCall<Message, bool> call(*client_, "ChatServer.SendMessage", hi);
    EXPECT_EQ(peer_->ReadExactly(send.want.size()), send.want);
    ASSERT_TRUE(peer_->Send(replies.Reply(send.seq, "", true).Take()).ok());
    ASSERT_THAT(call.Result(), Succeeds());
    EXPECT_TRUE(call.reply());
  }
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 3u);
}

TEST_F(RpcClientTest, RepliesInReverseOrderReachTheirOwnCallers) {
  StringCall a(*client_, "Svc.A", "arg a");
  StringCall b(*client_, "Svc.B", "arg b");
  // Both calls are on the wire before any reply: calls are pipelined.
  std::map<std::string, uint64_t> seqs = ReadHeaders(2);
  ASSERT_EQ(seqs.size(), 2u);
  EXPECT_EQ((std::set<uint64_t>{seqs["Svc.A"], seqs["Svc.B"]}),
            (std::set<uint64_t>{0, 1}));
  const uint64_t later = std::max(seqs["Svc.A"], seqs["Svc.B"]);
  const uint64_t earlier = std::min(seqs["Svc.A"], seqs["Svc.B"]);
  StreamBytes r;
  r.Reply(later, "", "reply " + std::to_string(later));
  r.Reply(earlier, "", "reply " + std::to_string(earlier));
  ASSERT_TRUE(peer_->Send(r.Take()).ok());
  ASSERT_THAT(a.Result(), Succeeds());
  ASSERT_THAT(b.Result(), Succeeds());
  EXPECT_EQ(a.reply(), "reply " + std::to_string(seqs["Svc.A"]));
  EXPECT_EQ(b.reply(), "reply " + std::to_string(seqs["Svc.B"]));
}

TEST_F(RpcClientTest, ReplyToUnaskedSeqIsReadPastAndIgnored) {
  StringCall call(*client_, "Svc.A", "x");
  const uint64_t seq = ReadHeaders(1)["Svc.A"];
  StreamBytes r;
  // Strays of several kinds, an error one among them, then the real reply.
  r.Reply(seq + 7, "", std::string("stray text"));
  r.Reply(seq + 8, "stray error", Message{"bob", "stray record", {}});
  r.Reply(seq + 9, "", std::vector<Message>{{"a", "b", {}}, {"c", "d", {}}});
  r.Reply(seq, "", std::string("mine"));
  ASSERT_TRUE(peer_->Send(r.Take()).ok());
  ASSERT_THAT(call.Result(), Succeeds());
  EXPECT_EQ(call.reply(), "mine");

  // Later calls are matched as usual.
  StringCall next(*client_, "Svc.B", "y");
  ASSERT_TRUE(
      peer_
          ->Send(
              r.Reply(ReadHeaders(1)["Svc.B"], "", std::string("next")).Take())
          .ok());
  ASSERT_THAT(next.Result(), Succeeds());
  EXPECT_EQ(next.reply(), "next");
}

TEST_F(RpcClientTest, ErrorReplyThenSuccess) {
  StreamBytes r;
  {
    StringCall call(*client_, "Svc.A", "x");
    // The service's text, exactly; its value is read and dropped.
    r.Reply(ReadHeaders(1)["Svc.A"], "user alice: not joined",
            std::string("dropped"));
    ASSERT_TRUE(peer_->Send(r.Take()).ok());
    ASSERT_FALSE(call.Result().ok());
    EXPECT_EQ(call.Result().text(), "user alice: not joined");
    EXPECT_EQ(call.reply(), "");  // the holder was not written
  }
  // The next header leaves Error out; it must not inherit the last one.
  StringCall call(*client_, "Svc.B", "y");
  r.Reply(ReadHeaders(1)["Svc.B"], "", std::string("fine"));
  ASSERT_TRUE(peer_->Send(r.Take()).ok());
  ASSERT_THAT(call.Result(), Succeeds());
  EXPECT_EQ(call.reply(), "fine");
}

// What a fresh decoder says reading value bytes into a holder of type T
// after a Response header: the text the client must pass on unchanged.
template <class T>
std::string DecoderText(const std::string& replyBytes) {
  codec::StringSource src(replyBytes);
  codec::ValueDecoder dec(src);
  rpc::Response h;
  EXPECT_TRUE(dec.ReadValue(h).ok());
  T holder{};
  Status s = dec.ReadValue(holder);
  EXPECT_FALSE(s.ok());
  return testutil::StatusText(s);
}

TEST_F(RpcClientTest, UndecodableReplyFailsItsCallAndAllOthers) {
  StringCall a(*client_, "Svc.A", "x");
  StringCall b(*client_, "Svc.B", "y");
  std::map<std::string, uint64_t> seqs = ReadHeaders(2);
  // A boolean where the caller holds a text.
  const std::string bad = StreamBytes().Reply(seqs["Svc.A"], "", true).Take();
  const std::string decoderText = DecoderText<std::string>(bad);
  ASSERT_FALSE(decoderText.empty());
  ASSERT_TRUE(peer_->Send(bad).ok());

  ASSERT_FALSE(a.Result().ok());
  EXPECT_EQ(a.Result().text(), Text(kReadingBody) + decoderText);
  ASSERT_FALSE(b.Result().ok());
  EXPECT_EQ(b.Result().text(), decoderText);
  // The connection is still open, but the client is used up.
  std::string reply;
  Status later = client_->Call("Svc.C", std::string("z"), reply);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.text(), kShutDown);
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 2u);
  EXPECT_EQ(peer_->ReadAvailable(std::chrono::milliseconds(50)), "");
}

TEST_F(RpcClientTest, UnreadableValueAfterErrorOrStrayReply) {
  // A value message of a type id that was never described.
  const std::string garbage = Unhex("02 64 00");
  struct Case {
    std::string_view name;
    bool toCallA;  // else to a Seq nobody asked
    std::string_view error;
  };
  const Case cases[] = {
      {"after an error reply", true, "no such procedure"},
      {"after an unmatched reply", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (testing::Test::HasFatalFailure()) return;
    Reconnect();  // a fresh connection for each case
    StringCall a(*client_, "Svc.A", "x");
    StringCall b(*client_, "Svc.B", "y");
    std::map<std::string, uint64_t> seqs = ReadHeaders(2);
    StreamBytes r;
    rpc::Response h{"Svc.A", c.toCallA ? seqs["Svc.A"] : 99,
                    std::string(c.error)};
    r.Value(h);
    const std::string wire = r.Take() + garbage;
    // The skip's own text, from a decoder fed the same bytes.
    codec::StringSource src(wire);
    codec::ValueDecoder dec(src);
    rpc::Response ignored;
    ASSERT_TRUE(dec.ReadValue(ignored).ok());
    Status skip = dec.SkipValue();
    ASSERT_FALSE(skip.ok());
    const std::string failure = Text(kReadingErrorBody) + skip.text();

    ASSERT_TRUE(peer_->Send(wire).ok());
    ASSERT_FALSE(a.Result().ok());
    // An error reply's call keeps the service's text.
    EXPECT_EQ(a.Result().text(), c.toCallA ? std::string(c.error) : failure);
    ASSERT_FALSE(b.Result().ok());
    EXPECT_EQ(b.Result().text(), failure);
    std::string reply;
    Status later = client_->Call("Svc.C", std::string("z"), reply);
    EXPECT_THAT(later, testutil::Fails(kShutDown));
  }
}

TEST_F(RpcClientTest, StreamEndingCutsOutstandingCall) {
  const std::string whole =
      StreamBytes().Reply(0, "", std::string("value")).Take();
  const std::string headerOnly = [] {
    StreamBytes r;
    r.Value(rpc::Response{"Svc.A", 0, ""});
    return r.Take();
  }();
  ASSERT_LT(headerOnly.size(), whole.size());
  struct Case {
    std::string_view name;
    std::string sent;  // then the peer closes
    std::string want;
  };
  const Case cases[] = {
      {"between messages", "", Text(kUnexpectedEOF)},
      {"inside the header", whole.substr(0, 5), Text(codec::kUnexpectedEOF)},
      {"after the header", headerOnly, Text(kReadingBody) + Text(codec::kEOF)},
      {"inside the value", whole.substr(0, whole.size() - 2),
       Text(kReadingBody) + Text(codec::kUnexpectedEOF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (testing::Test::HasFatalFailure()) return;
    Reconnect();
    StringCall call(*client_, "Svc.A", "x");
    ASSERT_EQ(peer_->ReadCallHeader().Seq, 0u);
    ASSERT_TRUE(peer_->Send(c.sent).ok());
    peer_->Close();
    ASSERT_FALSE(call.Result().ok());
    EXPECT_EQ(call.Result().text(), c.want);
    // A call failed while its body was read returns before the reading
    // thread has ended; a call made in between would still be written.
    ASSERT_TRUE(ClientAccess::WaitShutDown(*client_, testutil::kWait));
    std::string reply;
    Status later = client_->Call("Svc.B", std::string("y"), reply);
    EXPECT_THAT(later, testutil::Fails(kShutDown));
  }
}

TEST_F(RpcClientTest, MalformedHeaderFailureIsPassedOnUnchanged) {
  struct Case {
    std::string_view name;
    std::string bytes, want;
  };
  const Case cases[] = {
      {"count byte out of range", Unhex("90"),
       Text(codec::kPrefix) + Text(codec::kUintOutOfRange)},
      // Past the protocol's bound, and so past the client's own limit.
      {"count of 2^33", Unhex("fb 02 00 00 00 00"),
       Text(kReplyTooLarge) + "16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (testing::Test::HasFatalFailure()) return;
    Reconnect();
    StringCall call(*client_, "Svc.A", "x");
    ReadHeaders(1);
    ASSERT_TRUE(peer_->Send(c.bytes).ok());
    ASSERT_FALSE(call.Result().ok());
    EXPECT_EQ(call.Result().text(), c.want);
  }
}

TEST_F(RpcClientTest, PeerClosingWithNoCallOutstanding) {
  peer_->Close();
  ASSERT_TRUE(ClientAccess::WaitShutDown(*client_, testutil::kWait));
  std::string reply;
  Status s = client_->Call("Svc.A", std::string("x"), reply);
  EXPECT_THAT(s, testutil::Fails(kShutDown));
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 0u);  // refused: no number
  // Shut down, then closed: the first Close still succeeds, once.
  Status first = client_->Close();
  EXPECT_THAT(first, Succeeds());
  Status second = client_->Close();
  EXPECT_THAT(second, testutil::Fails(kShutDown));
}

TEST_F(RpcClientTest, PeerResetFailsCallWithReadFailure) {
  StringCall call(*client_, "Svc.A", "x");
  ReadHeaders(1);
  const std::string conn = ConnText();
  peer_->Reset();
  ASSERT_FALSE(call.Result().ok());
  EXPECT_THAT(call.Result().text(), StartsWith("read tcp " + conn + ": "));
}

TEST_F(RpcClientTest, CloseRefusesLaterCallsAndSecondClose) {
  Status first = client_->Close();
  EXPECT_THAT(first, Succeeds());
  Status second = client_->Close();
  EXPECT_THAT(second, testutil::Fails(kShutDown));
  std::string reply;
  Status call = client_->Call("Svc.A", std::string("x"), reply);
  EXPECT_THAT(call, testutil::Fails(kShutDown));
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 0u);
  // The peer sees the connection end with not a byte written.
  EXPECT_EQ(peer_->ReadExactly(1), "");
}

TEST_F(RpcClientTest, CloseEndsCallsOutstandingOnOtherThreads) {
  std::vector<std::unique_ptr<StringCall>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::make_unique<StringCall>(
        *client_, "Svc." + std::to_string(i), "x"));
  }
  ASSERT_EQ(ReadHeaders(4).size(), 4u);  // all registered and written
  Status closed = client_->Close();
  EXPECT_THAT(closed, Succeeds());
  for (auto& c : calls) {
    EXPECT_THAT(c->Result(), testutil::Fails(kShutDown));
  }
}

TEST_F(RpcClientTest, CloseEndsCallBlockedInWrite) {
  // Far more than the socket buffers hold, and the peer reads nothing.
  const std::string big(32 << 20, 'x');
  StringCall call(*client_, "Svc.Big", big);
  // Wait until the write is stuck: the socket's send queue stops growing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(call.Done());
  const std::string conn = ConnText();
  Status closed = client_->Close();
  EXPECT_THAT(closed, Succeeds());
  ASSERT_FALSE(call.Result().ok());
  EXPECT_THAT(call.Result().text(), StartsWith("write tcp " + conn + ": "));
}

TEST_F(RpcClientTest, WriteFailureKeepsNumberAndIsRemembered) {
  const std::string conn = ConnText();
  // The client's sending side fails; its reading side stays open.
  ASSERT_EQ(shutdown(ClientAccess::Fd(*client_), SHUT_WR), 0);
  std::string reply;
  Status first = client_->Call("Svc.A", std::string("x"), reply);
  ASSERT_FALSE(first.ok());
  EXPECT_THAT(first.text(), StartsWith("write tcp " + conn + ": "));
  Status second = client_->Call("Svc.B", std::string("y"), reply);
  EXPECT_THAT(second, testutil::Fails(first.text()));
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 2u);
  EXPECT_EQ(peer_->ReadExactly(1), "");  // nothing got out

  // Once the reading thread has ended, calls are refused instead.
  peer_->Close();
  ASSERT_TRUE(ClientAccess::WaitShutDown(*client_, testutil::kWait));
  Status third = client_->Call("Svc.C", std::string("z"), reply);
  EXPECT_THAT(third, testutil::Fails(kShutDown));
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 2u);
}

TEST_F(RpcClientTest, UnencodableArgumentStopsTheStream) {
  std::string reply;
  const std::optional<std::string> absent;
  Status s = client_->Call("Svc.A", absent, reply);
  const std::string nil = Text(codec::kPrefix) + Text(codec::kNilValue);
  EXPECT_THAT(s, testutil::Fails(nil));
  // The header without its argument must not reach the peer, and no later
  // call may follow it.
  Status next = client_->Call("Svc.B", std::string("y"), reply);
  EXPECT_THAT(next, testutil::Fails(nil));
  EXPECT_EQ(peer_->ReadAvailable(std::chrono::milliseconds(50)), "");
}

TEST_F(RpcClientTest, CloseEndsReadingWhilePeerKeepsSending) {
  // The peer streams stray replies without pause; Close must still end
  // the reading thread, and with it the client's destruction.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    StreamBytes r;
    std::string chunk;
    for (int i = 0; i < 100; ++i) r.Reply(1000 + i, "", std::string(100, 'f'));
    chunk = r.Take();
    while (!stop.load() && peer_->Send(chunk).ok()) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Status closed = client_->Close();
  EXPECT_THAT(closed, Succeeds());
  auto destroyed = std::async(std::launch::async, [&] { client_.reset(); });
  const bool ended =
      destroyed.wait_for(testutil::kWait) == std::future_status::ready;
  stop.store(true);
  flood.join();
  if (!ended) {
    ADD_FAILURE() << "reading thread did not end";
    std::abort();
  }
}

// A peer that answers every call with its own argument. It answers in
// batches: all the calls that have arrived whole, in reverse order.
class EchoPeer {
 public:
  explicit EchoPeer(Peer& peer) : peer_(peer) {
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() { (void)Join(); }
  // Waits for the peer to end (the client closed); the Seq of each call.
  std::vector<uint64_t> Join() {
    if (thread_.joinable()) thread_.join();
    return seqs_;
  }

 private:
  void Run() {
    codec::StringSource calls;
    codec::ValueDecoder dec(calls);
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t got = recv(peer_.fd(), buf, sizeof buf, 0);
      if (got <= 0) return;  // the client closed, or kWait passed
      pending.append(buf, static_cast<std::size_t>(got));
      std::vector<std::pair<uint64_t, std::string>> batch;
      for (;;) {
        // A call is two values: its header and its argument.
        Result<std::size_t> n = codec::CompleteValuesSize(pending, 2);
        if (!n.ok() || *n == 0) break;
        calls.Append(std::string_view(pending).substr(0, *n));
        pending.erase(0, *n);
        Request h;
        std::string arg;
        if (!dec.ReadValue(h).ok() || !dec.ReadValue(arg).ok()) return;
        seqs_.push_back(h.Seq);
        batch.emplace_back(h.Seq, arg);
      }
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        if (!peer_.Reply(it->first, "", it->second).ok()) return;
      }
    }
  }
  Peer& peer_;
  std::vector<uint64_t> seqs_;  // the peer thread's until Join
  std::thread thread_;
};

TEST_F(RpcClientTest, ManyThreadsPipelineCallsThatEachGetTheirOwnReply) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 150;
  std::atomic<int> wrong{0};
  EchoPeer echo(*peer_);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string arg = std::to_string(t) + "/" + std::to_string(i);
        std::string reply;
        Status s = client_->Call("Svc.Echo", arg, reply);
        if (!s.ok() || reply != arg) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  Status closed = client_->Close();  // ends the peer too
  EXPECT_THAT(closed, Succeeds());
  // Every call took its own number, from 0 up, in the order of the stream.
  const std::vector<uint64_t> seqs = echo.Join();
  ASSERT_EQ(seqs.size(), static_cast<std::size_t>(kThreads * kCalls));
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    ASSERT_EQ(seqs[i], i);
  }
}

// CallAsync calls made by one thread: each call's reply holder, its status,
// how often it completed, and the order of completions. Waits are bounded.
class Completions {
 public:
  // then, if given, runs after each completion is recorded, on the thread
  // that completed the call.
  explicit Completions(std::size_t n,
                       std::function<void(std::size_t)> then = nullptr)
      : slots_(n), then_(std::move(then)) {}

  void Start(RpcClient& client, std::size_t i, const std::string& method,
             const std::string& arg, CallOptions options = {}) {
    client.CallAsync(
        method, arg, slots_[i].reply,
        [this, i](Status s) { Done(i, std::move(s)); }, options);
  }

  // True when every call has completed within kWait.
  bool WaitAll() { return WaitDone(slots_.size()); }
  // True when n calls have completed within kWait.
  bool WaitDone(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + testutil::kWait;
    base::MutexLock lock(mu_);
    while (done_ < n) {
      if (!cv_.WaitUntil(mu_, deadline)) return done_ >= n;
    }
    return true;
  }
  std::size_t done() {
    base::MutexLock lock(mu_);
    return done_;
  }
  // Read once WaitAll returned true: no completion is left to run.
  std::string Text(std::size_t i) {
    base::MutexLock lock(mu_);
    return testutil::StatusText(slots_[i].status);
  }
  const std::string& reply(std::size_t i) const { return slots_[i].reply; }
  int times(std::size_t i) {
    base::MutexLock lock(mu_);
    return slots_[i].times;
  }
  std::vector<std::size_t> order() {
    base::MutexLock lock(mu_);
    return order_;
  }

 private:
  struct Slot {
    std::string reply;  // written by the reading thread before Done
    Status status;
    int times = 0;
  };
  void Done(std::size_t i, Status s) {
    if (then_) then_(i);
    base::MutexLock lock(mu_);
    slots_[i].status = std::move(s);
    if (++slots_[i].times == 1) ++done_;
    order_.push_back(i);
    cv_.SignalAll();
  }

  std::vector<Slot> slots_;
  const std::function<void(std::size_t)> then_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::size_t done_ = 0;
  std::vector<std::size_t> order_;
};

TEST_F(RpcClientTest, AsyncCallsInFlightFromOneThreadCompleteInAnyOrder) {
  constexpr std::size_t kCalls = 64;
  Completions calls(kCalls);
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.Start(*client_, i, "Svc.Async", "arg " + std::to_string(i));
  }
  // All written before any reply: none waited for another.
  EXPECT_EQ(calls.done(), 0u);
  for (std::size_t i = 0; i < kCalls; ++i) {
    Request h;
    std::string arg;
    ASSERT_TRUE(peer_->ReadCall(h, arg).ok());
    EXPECT_EQ(h.Seq, i);
    EXPECT_EQ(arg, "arg " + std::to_string(i));
  }
  // Odd numbers first, highest first, then the even ones in order; call 6
  // gets an error reply.
  std::vector<std::size_t> sent;
  for (std::size_t i = kCalls; i-- > 0;) {
    if (i % 2 == 1) sent.push_back(i);
  }
  for (std::size_t i = 0; i < kCalls; i += 2) sent.push_back(i);
  StreamBytes r;
  for (std::size_t i : sent) {
    r.Reply(i, i == 6 ? "call 6 refused" : "", "reply " + std::to_string(i));
  }
  ASSERT_TRUE(peer_->Send(r.Take()).ok());
  ASSERT_TRUE(calls.WaitAll());
  EXPECT_EQ(calls.order(), sent);
  for (std::size_t i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls.times(i), 1);
    EXPECT_EQ(calls.Text(i), i == 6 ? "call 6 refused" : "");
    EXPECT_EQ(calls.reply(i), i == 6 ? "" : "reply " + std::to_string(i));
  }
}

// Each case: three asynchronous calls (the last with a deadline that does not
// pass) and one blocking Call outstanding, then one event. Every call
// completes once, the asynchronous ones with the text the blocking one gets
// (the first asynchronous call is the one a bad reply is addressed to).
TEST_F(RpcClientTest, AsyncCallsFailOnceWithCallsTexts) {
  const std::string badReply = StreamBytes().Reply(0, "", true).Take();
  const std::string decoderText = DecoderText<std::string>(badReply);
  struct Case {
    std::string_view name;
    std::function<void()> event;
    std::string want;  // "": the blocking call's text, checked to be a read
  };
  const Case cases[] = {
      {"close", [this] { (void)client_->Close(); }, Text(kShutDown)},
      {"peer closes", [this] { peer_->Close(); }, Text(kUnexpectedEOF)},
      {"peer resets", [this] { peer_->Reset(); }, ""},
      {"reply that does not decode",
       [&] { ASSERT_TRUE(peer_->Send(badReply).ok()); }, decoderText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (testing::Test::HasFatalFailure()) return;
    Reconnect();
    const std::string conn = ConnText();
    Completions calls(3);
    calls.Start(*client_, 0, "Svc.A", "x");
    calls.Start(*client_, 1, "Svc.A", "x");
    calls.Start(*client_, 2, "Svc.A", "x", {.timeout = testutil::kWait});
    StringCall blocking(*client_, "Svc.B", "y");
    ASSERT_EQ(ReadHeaders(4).size(), 2u);
    c.event();
    ASSERT_TRUE(calls.WaitAll());
    const Status s = blocking.Result();
    ASSERT_FALSE(s.ok());
    if (c.want.empty()) {
      EXPECT_THAT(s.text(), StartsWith("read tcp " + conn + ": "));
    } else {
      EXPECT_EQ(s.text(), c.want);
    }
    const bool bad = c.name == "reply that does not decode";
    EXPECT_EQ(calls.Text(0), bad ? Text(kReadingBody) + s.text() : s.text());
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls.times(i), 1);
    EXPECT_EQ(calls.Text(1), s.text());
    EXPECT_EQ(calls.Text(2), s.text());

    // Used up: a later call is refused on this thread, before CallAsync
    // returns, and takes no number.
    ASSERT_TRUE(ClientAccess::WaitShutDown(*client_, testutil::kWait));
    Completions later(1);
    later.Start(*client_, 0, "Svc.C", "z");
    EXPECT_EQ(later.done(), 1u);
    EXPECT_EQ(later.Text(0), kShutDown);
    EXPECT_EQ(ClientAccess::NextSeq(*client_), 4u);
  }
}

TEST_F(RpcClientTest, AsyncWriteFailureCompletesBeforeReturning) {
  const std::string conn = ConnText();
  ASSERT_EQ(shutdown(ClientAccess::Fd(*client_), SHUT_WR), 0);
  Completions calls(2);
  calls.Start(*client_, 0, "Svc.A", "x");
  EXPECT_EQ(calls.done(), 1u);
  EXPECT_THAT(calls.Text(0), StartsWith("write tcp " + conn + ": "));
  std::string reply;
  Status blocking = client_->Call("Svc.B", std::string("y"), reply);
  EXPECT_THAT(blocking, testutil::Fails(calls.Text(0)));
  calls.Start(*client_, 1, "Svc.C", "z");
  EXPECT_EQ(calls.done(), 2u);
  EXPECT_EQ(calls.Text(1), calls.Text(0));
  EXPECT_EQ(ClientAccess::NextSeq(*client_), 3u);
}

TEST_F(RpcClientTest, DestroyingClientCompletesOutstandingAsyncCalls) {
  Completions calls(3);
  calls.Start(*client_, 0, "Svc.A", "x");
  calls.Start(*client_, 1, "Svc.B", "y");
  // Its deadline is still pending when the client goes.
  calls.Start(*client_, 2, "Svc.C", "z", {.timeout = testutil::kWait});
  ASSERT_EQ(ReadHeaders(3).size(), 3u);
  client_.reset();
  EXPECT_EQ(calls.done(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls.Text(i), kShutDown);
    EXPECT_EQ(calls.times(i), 1);
  }
}

// A callback that drops the client's last owner, the usual way to end: the
// destructor once joined the thread it ran on and aborted ("Resource
// deadlock avoided"). The other outstanding call completes before the
// destructor returns, and the peer sees the connection close.
TEST_F(RpcClientTest, CallbackMayDestroyTheClient) {
  std::size_t doneWhenDestroyed = 0;
  Completions calls(2, [&](std::size_t i) {
    if (i != 0) return;
    client_.reset();
    doneWhenDestroyed = calls.done();
  });
  calls.Start(*client_, 0, "Svc.A", "x");
  calls.Start(*client_, 1, "Svc.B", "y");
  const uint64_t seq = ReadHeaders(2)["Svc.A"];
  StreamBytes r;
  ASSERT_TRUE(peer_->Send(r.Reply(seq, "", std::string("a")).Take()).ok());
  ASSERT_TRUE(calls.WaitAll());
  EXPECT_EQ(doneWhenDestroyed, 1u);  // call 1; call 0 is recorded after
  EXPECT_EQ(calls.Text(0), "");
  EXPECT_EQ(calls.reply(0), "a");
  EXPECT_EQ(calls.Text(1), kShutDown);

  pollfd p{peer_->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(testutil::kWait.count() * 1000)), 1);
  char byte;
  EXPECT_EQ(::recv(peer_->fd(), &byte, 1, 0), 0);
}

// An asynchronous call past its deadline fails once with kCallTimedOut and
// leaves its holder alone, whether its reply never comes or comes late (and
// is read past); the connection goes on, and the next call, whose deadline
// does not pass, gets its own reply. Close afterwards does not complete the
// timed-out call again.
TEST_F(RpcClientTest, AsyncCallPastItsDeadlineTimesOutAndTheNextIsAnswered) {
  constexpr std::chrono::milliseconds kTimeout(100);
  for (const bool answeredLate : {false, true}) {
    SCOPED_TRACE(answeredLate ? "answered late" : "never answered");
    if (testing::Test::HasFatalFailure()) return;
    Reconnect();
    Completions calls(2);
    const auto before = std::chrono::steady_clock::now();
    calls.Start(*client_, 0, "Svc.Slow", "x", {.timeout = kTimeout});
    const uint64_t slow = ReadHeaders(1)["Svc.Slow"];
    ASSERT_TRUE(calls.WaitDone(1));
    EXPECT_GE(std::chrono::steady_clock::now() - before, kTimeout);
    EXPECT_EQ(calls.Text(0), kCallTimedOut);
    EXPECT_FALSE(ConnectionEnded(Status::Error(calls.Text(0))));

    calls.Start(*client_, 1, "Svc.Next", "y", {.timeout = testutil::kWait});
    const uint64_t next = ReadHeaders(1)["Svc.Next"];
    StreamBytes r;
    if (answeredLate) r.Reply(slow, "", std::string("too late"));
    ASSERT_TRUE(
        peer_->Send(r.Reply(next, "", std::string("next")).Take()).ok());
    ASSERT_TRUE(calls.WaitAll());
    EXPECT_EQ(calls.Text(1), "");
    EXPECT_EQ(calls.reply(1), "next");
    EXPECT_EQ(calls.reply(0), "");

    ASSERT_THAT(client_->Close(), Succeeds());
    ASSERT_TRUE(ClientAccess::WaitShutDown(*client_, testutil::kWait));
    EXPECT_EQ(calls.times(0), 1);
    EXPECT_EQ(calls.times(1), 1);
  }
}

// A callback of a timed-out call drops the client's last owner: it runs on
// the deadline thread, which cannot join itself. The call still outstanding
// completes before the destructor returns, and the peer sees the end.
TEST_F(RpcClientTest, TimedOutCallbackMayDestroyTheClient) {
  std::size_t doneWhenDestroyed = 0;
  Completions calls(2, [&](std::size_t i) {
    if (i != 0) return;
    client_.reset();
    doneWhenDestroyed = calls.done();
  });
  calls.Start(*client_, 1, "Svc.B", "y");
  calls.Start(*client_, 0, "Svc.A", "x",
              {.timeout = std::chrono::milliseconds(20)});
  ASSERT_TRUE(calls.WaitAll());
  EXPECT_EQ(doneWhenDestroyed, 1u);  // call 1; call 0 is recorded after
  EXPECT_EQ(calls.Text(0), kCallTimedOut);
  EXPECT_EQ(calls.Text(1), kShutDown);
  EXPECT_TRUE(peer_->SeesEnd());
}

// A reply past the client's limit is refused by its length: the call fails
// with the limit, the connection closes, and the client never takes in the
// 20 MiB the peer tries to send (once it grew to hold any reply whole).
TEST(RpcClientLimit, ReplyPastTheLimitFailsAndCloses) {
  testutil::Listener listener;
  Result<std::unique_ptr<RpcClient>> client = RpcClient::Connect(
      "tcp", listener.address(), ClientOptions{.maxMessage = 1 << 20});
  ASSERT_THAT(client, Succeeds());
  Peer peer(listener.Accept());
  ASSERT_TRUE(peer.connected());
  StringCall call(**client, "Svc.A", "x");
  const Request header = peer.ReadCallHeader();
  StreamBytes r;
  const std::string reply =
      r.Reply(header.Seq, "", std::string(20 << 20, 'x')).Take();

  // A client that stopped reading without closing fails the test, bounded.
  const timeval bound{static_cast<time_t>(testutil::kWait.count()), 0};
  ASSERT_EQ(
      ::setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound),
      0);
  std::size_t sent = 0;
  std::thread writer([&] {
    while (sent < reply.size()) {
      const ssize_t n = ::send(peer.fd(), reply.data() + sent,
                               reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  EXPECT_THAT(call.Result(),
              testutil::Fails(std::string(kReplyTooLarge) + "1048576 bytes"));
  // The peer sees the end of the stream at once.
  pollfd p{peer.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(testutil::kWait.count() * 1000)), 1);
  char byte;
  EXPECT_EQ(::recv(peer.fd(), &byte, 1, 0), 0);
  // Unread bytes reset the connection once the client lets go of it.
  client->reset();
  writer.join();
  EXPECT_LT(sent, reply.size());
}

// A call past its deadline fails with kCallTimedOut and leaves its holder
// alone; its reply, when it comes late, is read past, and the connection
// goes on serving the next call.
TEST_F(RpcClientTest, CallPastItsDeadlineTimesOutAndItsLateReplyIsDropped) {
  std::string late = "untouched";
  Status timedOut;
  std::thread caller([&] {
    timedOut = client_->Call("Svc.Slow", std::string("x"), late,
                             {.timeout = std::chrono::milliseconds(100)});
  });
  const uint64_t slow = ReadHeaders(1)["Svc.Slow"];
  caller.join();
  EXPECT_THAT(timedOut, testutil::Fails(kCallTimedOut));
  EXPECT_FALSE(ConnectionEnded(timedOut));

  StringCall next(*client_, "Svc.Next", "y");
  const uint64_t seq = ReadHeaders(1)["Svc.Next"];
  StreamBytes r;
  r.Reply(slow, "", std::string("too late"));
  ASSERT_TRUE(peer_->Send(r.Reply(seq, "", std::string("next")).Take()).ok());
  ASSERT_THAT(next.Result(), Succeeds());
  EXPECT_EQ(next.reply(), "next");
  EXPECT_EQ(late, "untouched");
}

// A client and the scripted peer at the other end of its connection, for
// tests that make one per round.
struct Connected {
  Connected() {
    Result<std::unique_ptr<RpcClient>> c =
        RpcClient::Connect("tcp", listener.address());
    EXPECT_THAT(c, Succeeds());
    if (c.ok()) client = std::move(c.value());
    peer = std::make_unique<Peer>(listener.Accept());
  }
  bool ok() const { return client != nullptr && peer->connected(); }

  testutil::Listener listener;
  std::unique_ptr<RpcClient> client;
  std::unique_ptr<Peer> peer;
};

// The texts a call may end with when the connection ends under it: closed
// by either side or reset, at any byte.
bool IsEndingText(std::string_view text) {
  // A call whose reply header got through before the end.
  if (text.starts_with(kReadingBody)) text.remove_prefix(kReadingBody.size());
  // The end came while the late reply of a call that had timed out was
  // being read past.
  if (text.starts_with(kReadingErrorBody)) {
    text.remove_prefix(kReadingErrorBody.size());
  }
  return text == kShutDown || text == kUnexpectedEOF || text == codec::kEOF ||
         text.starts_with("read tcp ") || text.starts_with("write tcp ");
}

TEST(RpcClientRace, CallsRacingCloseAndDyingPeerAllEnd) {
  // Several rounds, each with callers in a loop, a peer that answers a few
  // calls and then resets or closes, and Close from the test thread.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    Connected conn;
    ASSERT_TRUE(conn.ok());
    RpcClient& client = *conn.client;
    Peer& peer = *conn.peer;

    base::Mutex textsMu;
    std::vector<std::string> unexpectedTexts;
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
      callers.emplace_back([&] {
        // Ends at the first failure: the client is used up by then.
        for (int i = 0; i < 1000; ++i) {
          std::string reply;
          Status s = client.Call("Svc.Echo", std::string("x"), reply);
          if (s.ok()) continue;
          if (!IsEndingText(s.text())) {
            base::MutexLock lock(textsMu);
            unexpectedTexts.push_back(s.text());
          }
          return;
        }
      });
    }
    std::thread dying([&] {
      StreamBytes r;
      Request h;
      std::string arg;
      for (int i = 0; i < 5 + round; ++i) {
        if (!peer.ReadCall(h, arg).ok()) return;
        if (!peer.Send(r.Reply(h.Seq, "", arg).Take()).ok()) return;
      }
      // The last reply is cut off somewhere, then the peer dies.
      if (!peer.ReadCall(h, arg).ok()) return;
      const std::string last = r.Reply(h.Seq, "", arg).Take();
      (void)peer.Send(last.substr(0, (round * 7) % last.size()));
      if (round % 2 == 0) {
        peer.Reset();
      } else {
        peer.Close();
      }
    });
    if (round % 3 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      (void)client.Close();  // racing the peer; either may end it first
    }
    dying.join();
    // Bounded: a caller stuck here would be a call that never ends.
    auto joined = std::async(std::launch::async, [&] {
      for (std::thread& t : callers) t.join();
    });
    if (joined.wait_for(testutil::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "a call never ended";
      std::abort();
    }
    base::MutexLock lock(textsMu);
    EXPECT_THAT(unexpectedTexts, testing::IsEmpty());
  }
}

TEST(RpcClientRace, AsyncCallbacksRacingCloseEachRunOnce) {
  // One thread starts calls without waiting against an echoing peer; Close
  // comes from the test thread or from inside a callback, at a different
  // moment each round.
  constexpr std::size_t kCalls = 300;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Connected conn;
    ASSERT_TRUE(conn.ok());
    RpcClient& client = *conn.client;
    Peer& peer = *conn.peer;
    EchoPeer echo(peer);
    const std::size_t closeAfter = static_cast<std::size_t>(round) * 25;
    Completions calls(kCalls, [&](std::size_t i) {
      if (round % 2 == 1 && i == closeAfter) (void)client.Close();
    });
    // Every third call has a deadline short enough to race its reply.
    std::thread issuer([&] {
      for (std::size_t i = 0; i < kCalls; ++i) {
        CallOptions options;
        if (i % 3 == 0) options.timeout = std::chrono::milliseconds(1 + i % 4);
        calls.Start(client, i, "Svc.Echo", std::to_string(i), options);
      }
    });
    if (round % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      (void)client.Close();
    }
    issuer.join();
    if (!calls.WaitAll()) {
      ADD_FAILURE() << "an asynchronous call never completed";
      std::abort();
    }
    (void)client.Close();  // a round whose trigger call failed first
    for (std::size_t i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(calls.times(i), 1);
      const std::string text = calls.Text(i);
      if (text.empty()) {
        EXPECT_EQ(calls.reply(i), std::to_string(i));
      } else if (i % 3 == 0 && text == kCallTimedOut) {
        EXPECT_EQ(calls.reply(i), "");
      } else {
        EXPECT_TRUE(IsEndingText(text)) << text;
      }
    }
  }
}

}  // namespace
}  // namespace chatrpc::rpc
