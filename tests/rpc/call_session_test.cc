#include "rpc/call_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "rpc/records.h"
#include "rpc/rpc_client.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/hex.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/threaded_server.h"
#include "tests/testutil/worked_example.h"

namespace chatrpc::rpc {
namespace {

using ::chatrpc::testutil::Succeeds;

using ::chatrpc::testutil::Unhex;
using testing::StartsWith;

// A new connection's first call: "ChatServer.Join" with the user ID alice,
// as a client writes it (the Request description, the header, the text).
const std::string kFirstJoin = Unhex(::chatrpc::testutil::kFirstJoinHex);

struct Reply {
  rpc::Response header;
  std::string text;  // for Echo.Text
  bool flag = true;  // for error replies: the value after the header
  std::vector<chat::Message> list;  // for ChatServer.Join
};

// A session with a small table, and a client's two stream ends: an encoder
// that writes calls and a decoder that reads the session's replies.
class CallSessionTest : public testing::Test {
 protected:
  CallSessionTest() {
    methods_.Add<std::string, std::string>(
        "Echo.Text",
        [](const CallInfo&, const std::string& in, std::string& out) {
          out = in;
          return Status();
        });
    methods_.Add<std::string, bool>(
        "Echo.Fail", [](const CallInfo&, const std::string& in, bool&) {
          return Status::Error(in);
        });
    methods_.Add<std::string, std::vector<chat::Message>>(
        "ChatServer.Join", [](const CallInfo& call, const std::string& user,
                              std::vector<chat::Message>& out) {
          out.push_back({user, "connection " + std::to_string(call.connection),
                         codec::Time::Utc(63'000'000'000)});
          return Status();
        });
  }

  // A fresh session, and a fresh client stream to go with it.
  CallSession& Session(SessionLimits limits = {}) {
    client_ = std::make_unique<ClientEnd>();
    errors_.clear();
    session_ = std::make_unique<CallSession>(methods_, 7, limits);
    session_->OnErrorReply([this](const CallInfo& call,
                                  std::string_view error) {
      errors_.push_back(std::string(call.method) + ": " + std::string(error));
    });
    return *session_;
  }

 public:
  std::string Call(const std::string& method, uint64_t seq,
                   codec::ValueRef arg) {
    rpc::Request header{method, seq};
    EXPECT_TRUE(client_->enc.WriteValue(header).ok());
    EXPECT_TRUE(client_->enc.WriteValue(arg).ok());
    return std::exchange(client_->calls.data, {});
  }

  // Reads one reply from what the session wrote; the value is read as the
  // method's reply type, or as the false boolean of an error reply.
  Reply NextReply() {
    std::string out;
    session_->TakeOutput(&out);
    client_->replies.Append(out);
    codec::ValueDecoder& dec = client_->dec;
    Reply r;
    EXPECT_TRUE(dec.ReadValue(r.header).ok());
    Status s;
    if (!r.header.Error.empty()) {
      s = dec.ReadValue(r.flag);
    } else if (r.header.ServiceMethod == "ChatServer.Join") {
      s = dec.ReadValue(r.list);
    } else {
      s = dec.ReadValue(r.text);
    }
    EXPECT_THAT(s, Succeeds());
    return r;
  }

  struct ClientEnd {
    codec::StringSink calls;
    codec::ValueEncoder enc{calls};
    codec::StringSource replies;
    codec::ValueDecoder dec{replies};
  };

  Methods methods_;
  std::unique_ptr<CallSession> session_;
  std::vector<std::string> errors_;
  std::unique_ptr<ClientEnd> client_ = std::make_unique<ClientEnd>();
};

TEST_F(CallSessionTest, AnswersAClientsFirstJoin) {
  CallSession& s = Session();
  s.Feed(kFirstJoin);
  Result<int> served = s.ServeCalls(10);
  ASSERT_THAT(served, Succeeds());
  EXPECT_EQ(*served, 1);
  EXPECT_EQ(s.InputSize(), 0u);
  Reply r = NextReply();
  EXPECT_EQ(r.header, (rpc::Response{"ChatServer.Join", 0, ""}));
  EXPECT_EQ(r.list,
            (std::vector<chat::Message>{
                {"alice", "connection 7", codec::Time::Utc(63'000'000'000)}}));
  EXPECT_EQ(client_->replies.remaining(), 0u);
}

TEST_F(CallSessionTest, WaitsForTheLastByteOfACall) {
  for (std::size_t cut = 1; cut < kFirstJoin.size(); ++cut) {
    SCOPED_TRACE(cut);
    CallSession& s = Session();
    s.Feed(kFirstJoin.substr(0, cut));
    Result<int> early = s.ServeCalls(10);
    ASSERT_THAT(early, Succeeds());
    EXPECT_EQ(*early, 0);
    EXPECT_EQ(s.OutputSize(), 0u);
    EXPECT_FALSE(s.HasCompleteCall());
    s.Feed(kFirstJoin.substr(cut));
    Result<int> done = s.ServeCalls(10);
    ASSERT_THAT(done, Succeeds());
    EXPECT_EQ(*done, 1);
    EXPECT_GT(s.OutputSize(), 0u);
  }
}

TEST_F(CallSessionTest, RepliesInCallOrderAtMostMaxCallsAtATime) {
  CallSession& s = Session();
  std::string calls = Call("Echo.Text", 5, std::string("a"));
  calls += Call("Echo.Text", 9, std::string("bb"));
  calls += Call("Echo.Text", 2, std::string(""));
  s.Feed(calls);
  Result<int> first = s.ServeCalls(2);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 2);
  EXPECT_TRUE(s.HasCompleteCall());
  Result<int> rest = s.ServeCalls(2);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, 1);
  EXPECT_FALSE(s.HasCompleteCall());
  const std::vector<std::pair<uint64_t, std::string>> want = {
      {5, "a"}, {9, "bb"}, {2, ""}};
  for (const auto& [seq, text] : want) {
    Reply r = NextReply();
    EXPECT_EQ(r.header, (rpc::Response{"Echo.Text", seq, ""}));
    EXPECT_EQ(r.text, text);
  }
}

// A call answered later holds back the calls behind it, so replies keep the
// order of the calls; its reply carries its own Seq, on success or failure.
// Each reply counts against the output limit before the next call is
// served, so a peer that pipelines calls and never reads gets the limit and
// one reply, whatever it pipelines.
TEST_F(CallSessionTest, ServesNoMoreOnceTheOutputReachesItsLimit) {
  CallSession& s = Session();
  std::string calls;
  for (uint64_t seq = 0; seq < 5; ++seq) {
    calls += Call("Echo.Text", seq, std::string(1000, 'a' + seq));
  }
  s.Feed(calls);
  Result<int> served = s.ServeCalls(10, 1500);
  ASSERT_THAT(served, Succeeds());
  EXPECT_EQ(*served, 2);
  EXPECT_TRUE(s.HasCompleteCall());
  EXPECT_EQ(NextReply().text, std::string(1000, 'a'));
  EXPECT_EQ(NextReply().text, std::string(1000, 'b'));
  // Taken by the peer: room again.
  served = s.ServeCalls(10, 1500);
  ASSERT_THAT(served, Succeeds());
  EXPECT_EQ(*served, 2);
  EXPECT_EQ(NextReply().text, std::string(1000, 'c'));
  EXPECT_EQ(NextReply().text, std::string(1000, 'd'));
}

TEST_F(CallSessionTest, CallAnsweredLaterKeepsReplyOrder) {
  methods_.AddLater<std::string, std::string>(
      "Later.Text",
      [](const CallInfo&, const std::string& in,
         std::string& out) -> std::optional<Status> {
        if (in == "now") {
          out = in;
          return Status();
        }
        return std::nullopt;
      });
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    CallSession& s = Session();
    std::string calls = Call("Later.Text", 4, std::string("wait"));
    calls += Call("Echo.Text", 5, std::string("after"));
    calls += Call("Later.Text", 6, std::string("now"));
    s.Feed(calls);
    Result<int> first = s.ServeCalls(10);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(*first, 1);
    EXPECT_TRUE(s.Waiting());
    EXPECT_EQ(s.OutputSize(), 0u);
    Result<int> held = s.ServeCalls(10);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(*held, 0);

    const std::string later = "later";
    ASSERT_TRUE(
        s.Complete(fail ? Status::Error("gone") : Status(), later).ok());
    EXPECT_FALSE(s.Waiting());
    Result<int> rest = s.ServeCalls(10);
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(*rest, 2);
    Reply r = NextReply();
    EXPECT_EQ(r.header, (rpc::Response{"Later.Text", 4, fail ? "gone" : ""}));
    if (!fail) {
      EXPECT_EQ(r.text, "later");
    }
    EXPECT_EQ(NextReply().text, "after");
    Reply now = NextReply();
    EXPECT_EQ(now.header, (rpc::Response{"Later.Text", 6, ""}));
    EXPECT_EQ(now.text, "now");
  }
}

// Each case is one call that fails on its own; an Echo.Text call after it on
// the same stream must still be answered.
TEST_F(CallSessionTest, ErrorRepliesLeaveTheStreamUsable) {
  struct Case {
    std::string name;
    std::string method;
    std::function<std::string(CallSessionTest&)> bytes;
    std::string want;  // exact error text, or the prefix when prefixOnly
    bool prefixOnly = false;
  };
  const std::vector<Case> cases = {
      {"unknown procedure, its record argument skipped", "Nope.Nope",
       [](CallSessionTest& t) {
         return t.Call("Nope.Nope", 1,
                       chat::Message{"bob", "hi", codec::Time()});
       },
       "unknown procedure \"Nope.Nope\""},
      {"argument of another type", "Echo.Text",
       [](CallSessionTest& t) { return t.Call("Echo.Text", 1, true); },
       std::string(kBadArgument) + std::string(codec::kPrefix), true},
      {"handler's own failure", "Echo.Fail",
       [](CallSessionTest& t) {
         return t.Call("Echo.Fail", 1, std::string("no, thanks"));
       },
       "no, thanks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallSession& s = Session();
    s.Feed(c.bytes(*this));  // the two encodes must run in this order
    s.Feed(Call("Echo.Text", 2, std::string("after")));
    Result<int> served = s.ServeCalls(10);
    ASSERT_THAT(served, Succeeds());
    EXPECT_EQ(*served, 2);
    Reply bad = NextReply();
    EXPECT_EQ(bad.header.ServiceMethod, c.method);
    EXPECT_EQ(bad.header.Seq, 1u);
    if (c.prefixOnly) {
      EXPECT_THAT(bad.header.Error, StartsWith(c.want));
    } else {
      EXPECT_EQ(bad.header.Error, c.want);
    }
    EXPECT_FALSE(bad.flag);
    EXPECT_EQ(errors_,
              std::vector<std::string>{c.method + ": " + bad.header.Error});
    Reply good = NextReply();
    EXPECT_EQ(good.header, (rpc::Response{"Echo.Text", 2, ""}));
    EXPECT_EQ(good.text, "after");
  }
}

// A message whose type id does not even read (f7 starts no number) cannot
// be screened; the decoder refuses it as the argument, the call is answered
// with that, and what follows is screened and served as usual.
TEST_F(CallSessionTest,
       UnreadableTypeIdInAnArgumentIsAnsweredAndTheStreamGoesOn) {
  CallSession& s = Session();
  std::string call = Call("Echo.Text", 1, std::string("x"));
  const std::string argument = Unhex("04 0c 00 01 78");  // the text "x"
  ASSERT_TRUE(call.ends_with(argument));
  call.replace(call.size() - argument.size(), argument.size(),
               Unhex("02 f7 81"));
  s.Feed(call);
  Result<int> served = s.ServeCalls(10);
  ASSERT_THAT(served, Succeeds());
  EXPECT_EQ(*served, 1);
  Reply bad = NextReply();
  EXPECT_EQ(bad.header.Seq, 1u);
  EXPECT_THAT(bad.header.Error, StartsWith(std::string(kBadArgument)));
  for (uint64_t seq : {2, 3}) {
    s.Feed(Call("Echo.Text", seq, std::string("after")));
    served = s.ServeCalls(10);
    ASSERT_THAT(served, Succeeds());
    EXPECT_EQ(*served, 1);
    Reply good = NextReply();
    EXPECT_EQ(good.header, (rpc::Response{"Echo.Text", seq, ""}));
    EXPECT_EQ(good.text, "after");
  }
}

TEST_F(CallSessionTest, UnusedDescriptionsAreTakenWithinTheirBudget) {
  // A record description (id 70, "Junk", no fields) that no value uses.
  const std::string junk =
      Unhex("10 ff 8b 03 01 01 04 4a 75 6e 6b 01 ff 8c 00 00 00");
  CallSession& s = Session();
  s.Feed(junk + Call("Echo.Text", 0, std::string("ok")));
  Result<int> served = s.ServeCalls(10);
  ASSERT_THAT(served, Succeeds());
  EXPECT_EQ(*served, 1);
  EXPECT_EQ(NextReply().text, "ok");
}

// Each case breaks the stream so that the connection cannot go on.
TEST_F(CallSessionTest, StreamFaultsEndTheSession) {
  Session();
  const std::string good = Call("Echo.Text", 0, std::string("hi"));
  Session();  // a fresh client stream: this call describes its header again
  const std::string big = Call("Echo.Text", 1, std::string(1200, 'y'));
  struct Case {
    std::string name;
    std::string bytes;
    SessionLimits limits;
    std::string want;
    bool prefixOnly = false;
  };
  SessionLimits smallCalls;
  smallCalls.maxCall = 1000;
  SessionLimits fewDescriptions;
  fewDescriptions.maxDescriptionBytes = 40;
  const std::vector<Case> cases = {
      {"count with a length byte of 0x80",
       Unhex("80") + good,
       {},
       std::string(kBadFrame) + std::string(codec::kPrefix) +
           std::string(codec::kUintOutOfRange)},
      // Once cut to its low 32 bits and served as a Request (id 64).
      {"type id of 2^32+64",
       Unhex("07 fb 02 00 00 00 80 00"),
       {},
       std::string(kBadFrame) + std::string(codec::kPrefix) +
           std::string(codec::kTypeIdOutOfRange)},
      {"frame larger than the limit",
       Unhex("fd 04 00 01"),
       {},
       std::string(kBadFrame) + std::string(codec::kInvalidMessageLength)},
      {"header that is not a Request",
       Unhex("03 02 00 01") + Unhex("03 02 00 01"),
       {},
       std::string(kBadHeader) + std::string(codec::kPrefix),
       true},
      {"call that outgrows its limit before it is complete",
       kFirstJoin.substr(0, 68) + Unhex("fe 07 d0 0c") + std::string(1000, 'x'),
       smallCalls, "call larger than 1000 bytes"},
      {"complete call over the limit", big, smallCalls,
       "call larger than 1000 bytes"},
      {"type descriptions over their budget", kFirstJoin, fewDescriptions,
       "type descriptions larger than 40 bytes"},
      // Counted as they arrive: a peer that sends descriptions and never a
      // call is refused as well.
      {"type descriptions over their budget, no call yet",
       kFirstJoin.substr(0, 47), fewDescriptions,
       "type descriptions larger than 40 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallSession& s = Session(c.limits);
    s.Feed(c.bytes);
    Result<int> served = s.ServeCalls(10);
    ASSERT_FALSE(served.ok());
    if (c.prefixOnly) {
      EXPECT_THAT(served.status().text(), StartsWith(c.want));
    } else {
      EXPECT_EQ(served.status().text(), c.want);
    }
  }
}

// Bytes that no conforming client sends end the session as soon as they are
// in: each row is only the bytes up to the fault, the rest of its call never
// arrives.
TEST_F(CallSessionTest, ImpossibleBytesEndTheSessionAtOnce) {
  // The Request description and a header, of the Join in kFirstJoin.
  const std::string header = kFirstJoin.substr(0, 68);
  const std::string bad(kBadFrame);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"description of a predefined id, its body still to come", Unhex("10 09"),
       bad + kDescribesPredefined(5)},
      {"description of id 63", Unhex("03 7d 00 00"),
       bad + kDescribesPredefined(63)},
      {"description of the argument's predefined type after the header",
       header + Unhex("02 09 00"), bad + kDescribesPredefined(5)},
      {"second description of an id", kFirstJoin.substr(0, 47) + Unhex("2e 7f"),
       bad + kDescribedTwice(64)},
      {"description that does not decode (field 7 of 7)", Unhex("03 ff 8b 08"),
       bad + std::string(codec::kPrefix) +
           std::string(codec::kFieldOutOfBounds)},
      {"description with bytes after it", Unhex("04 ff 8b 00 01"),
       bad + std::string(codec::kExtraData)},
      {"header of an id never described", Unhex("14 ff 80"),
       bad + kUndescribedValue(64)},
      {"header of id 0", Unhex("14 00"), bad + kUndescribedValue(0)},
      {"argument of an id never described", header + Unhex("08 ff 82"),
       bad + kUndescribedValue(65)},
      {"a web request sent to the port",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       bad + kDescribesPredefined(35)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallSession& s = Session();
    s.Feed(c.bytes);
    Result<int> served = s.ServeCalls(10);
    ASSERT_FALSE(served.ok());
    EXPECT_EQ(served.status().text(), c.want);
    EXPECT_EQ(s.OutputSize(), 0u);
  }
}

// Bytes that arrive one at a time are refused as soon as the fault is in.
TEST_F(CallSessionTest, ImpossibleBytesAreRefusedByteByByte) {
  const std::string bytes = kFirstJoin.substr(0, 47) + Unhex("2e 7f");
  CallSession& s = Session();
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    s.Feed(bytes.substr(i, 1));
    Result<int> served = s.ServeCalls(10);
    ASSERT_TRUE(served.ok()) << "byte " << i << ": " << served.status().text();
  }
  s.Feed(bytes.substr(bytes.size() - 1));
  Result<int> served = s.ServeCalls(10);
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.status().text(),
            std::string(kBadFrame) + kDescribedTwice(64));
}

// A client's first call with one byte changed, at every position and to a
// few telling values: the session answers it or ends with one of its own
// texts, and whatever it answers is a reply the client can read.
TEST_F(CallSessionTest, EveryOneByteChangeIsAnsweredOrRefused) {
  const std::vector<std::string_view> ends = {
      kBadFrame, kBadHeader, kCallTooLarge, kTooManyDescriptions,
      kWritingReply};
  for (std::size_t at = 0; at < kFirstJoin.size(); ++at) {
    for (unsigned char to : {0x00, 0x01, 0x7f, 0x80, 0xf8, 0xff}) {
      std::string bytes = kFirstJoin;
      if (static_cast<unsigned char>(bytes[at]) == to) continue;
      bytes[at] = static_cast<char>(to);
      SCOPED_TRACE(testing::Message() << "byte " << at << " to " << int(to));
      CallSession& s = Session();
      s.Feed(bytes);
      Result<int> served = s.ServeCalls(10);
      if (!served.ok()) {
        const std::string text = served.status().text();
        EXPECT_TRUE(std::any_of(
            ends.begin(), ends.end(),
            [&](std::string_view e) { return text.starts_with(e); }))
            << text;
        continue;
      }
      ASSERT_LE(*served, 1);
      if (*served == 1) {
        std::string out;
        s.TakeOutput(&out);
        client_->replies.Append(out);
        rpc::Response header;
        EXPECT_EQ(client_->dec.ReadValue(header), Status());
        EXPECT_EQ(client_->dec.SkipValue(), Status());
      }
    }
  }
}

TEST(FrameValues, CountsDescriptionBytesOfACall) {
  struct Case {
    std::string name;
    std::string bytes;
    std::size_t want;
  };
  const std::vector<Case> cases = {
      {"first Join: one description of 47 bytes", kFirstJoin, 47},
      {"values only", Unhex("03 02 00 01 04 0c 00 01 78"), 0},
      {"a cut count ends the walk, counting what came before",
       Unhex("02 09 00 fe 01"), 3},
      {"an empty body is no description", Unhex("00 02 09 00"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<codec::ValuesFrame> frame = codec::FrameValues(c.bytes, 2);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->descriptionBytes, c.want);
  }
  // An id negative only in its low 32 bits (2^31 as a signed 64-bit number)
  // is no description: it does not fit a type id at all.
  EXPECT_THAT(codec::FrameValues(Unhex("07 fb 01 00 00 00 00 00"), 2),
              testutil::Fails(std::string(codec::kPrefix) +
                              std::string(codec::kTypeIdOutOfRange)));
}

// The session on TCP, driven by the project's own RpcClient.
class ThreadedServerTest : public testing::Test {
 protected:
  ThreadedServerTest() : server_(methods_) {
    methods_.Add<std::string, std::string>(
        "Echo.Text",
        [](const CallInfo&, const std::string& in, std::string& out) {
          out = in;
          return Status();
        });
  }
  Methods methods_;
  ::chatrpc::testutil::ThreadedServer server_;
};

TEST_F(ThreadedServerTest, ServesPipelinedCallsFromSeveralThreads) {
  ASSERT_TRUE(server_.Start().ok());
  Result<std::unique_ptr<RpcClient>> client =
      RpcClient::Connect("tcp", server_.Address());
  ASSERT_THAT(client, Succeeds());
  RpcClient& c = **client;
  std::vector<std::thread> threads;
  std::vector<int> wrong(2, 0);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&c, &wrong, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string arg = std::to_string(t) + "/" + std::to_string(i);
        std::string reply;
        if (!testutil::BoundedCall(c, "Echo.Text", arg, reply).ok() ||
            reply != arg) {
          ++wrong[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0}));

  std::string reply;
  EXPECT_EQ(testutil::BoundedCall(c, "Echo.Nope", std::string("x"), reply),
            Status::Error("unknown procedure \"Echo.Nope\""));
}

TEST_F(ThreadedServerTest, ListensOnIPv6Loopback) {
  ASSERT_TRUE(server_.Start("::1").ok());
  EXPECT_THAT(server_.Address(), StartsWith("[::1]:"));
  Result<std::unique_ptr<RpcClient>> client =
      RpcClient::Connect("tcp", server_.Address());
  ASSERT_THAT(client, Succeeds());
  std::string reply;
  ASSERT_EQ(
      testutil::BoundedCall(**client, "Echo.Text", std::string("v6"), reply),
      Status());
  EXPECT_EQ(reply, "v6");
}

TEST_F(ThreadedServerTest, StopEndsOpenConnections) {
  ASSERT_TRUE(server_.Start().ok());
  Result<std::unique_ptr<RpcClient>> client =
      RpcClient::Connect("tcp", server_.Address());
  ASSERT_TRUE(client.ok());
  std::string reply;
  ASSERT_EQ(testutil::BoundedCall(**client, "Echo.Text", std::string("before"),
                                  reply),
            Status());
  server_.Stop();
  // The call may be refused as written or lost on the closed stream; it must
  // fail, and it must not hang.
  Status after =
      testutil::BoundedCall(**client, "Echo.Text", std::string("after"), reply);
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.text(), testutil::kCallHung);
}

}  // namespace
}  // namespace chatrpc::rpc
