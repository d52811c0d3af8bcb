#include "rpc/procedure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "rpc/rpc_client.h"
#include "rpc/server.h"
#include "tests/testutil/bounded_call.h"
#include "tests/testutil/status_matchers.h"

namespace base = chatrpc::base;
namespace testutil = chatrpc::testutil;

struct Pair {
  int64_t A = 0;
  int64_t B = 0;
};
CHATRPC_RECORD(Pair, A, B);

namespace chatrpc::rpc {
namespace {

using testing::StartsWith;
using testutil::BoundedCall;

inline constexpr Procedure<Pair, int64_t> kAdd{"Arith.Add"};
inline constexpr Procedure<Pair, int64_t> kAddLater{"Arith.AddLater"};
inline constexpr Procedure<std::string, std::string> kGreet{"Text.Greet"};

// The typed Call takes exactly the procedure's reply type, and an argument
// only if it converts to the procedure's argument type.
template <class Arg, class Reply>
constexpr bool kCallable = requires(RpcClient& c, const Arg& arg,
                                    Reply& reply) {
  { c.Call(kAdd, arg, reply) } -> std::same_as<Status>;
};
static_assert(kCallable<Pair, int64_t>);
static_assert(!kCallable<Pair, int32_t>);
static_assert(!kCallable<std::string, int64_t>);

// A handler registered with a procedure takes exactly its types, even where
// a conversion would let it be called with them.
inline constexpr Procedure<int32_t, int64_t> kNarrow{"Arith.Narrow"};
template <const auto& procedure, class Arg, class Reply>
constexpr bool kAddable =
    requires(Methods& m, Status (*handler)(const CallInfo&, Arg, Reply&)) {
  m.Add(procedure, handler);
};
static_assert(kAddable<kAdd, const Pair&, int64_t>);
static_assert(kAddable<kAdd, Pair, int64_t>);
static_assert(!kAddable<kAdd, const Pair&, int32_t>);
static_assert(!kAddable<kAdd, const std::string&, int64_t>);
static_assert(kAddable<kNarrow, int32_t, int64_t>);
static_assert(!kAddable<kNarrow, int64_t, int64_t>);

// Serves methods on 127.0.0.1 port 0 on the Server's own thread, and
// connects one client to it.
class ProcedureTest : public testing::Test {
 protected:
  void Start() {
    server_ = std::make_unique<Server>(methods_, ServerOptions{});
    ASSERT_THAT(server_->Listen(), testutil::Succeeds());
    server_->Start();
    Result<std::unique_ptr<RpcClient>> c =
        RpcClient::Connect("tcp", server_->Address());
    ASSERT_THAT(c, testutil::Succeeds());
    client_ = std::move(c).value();
  }
  // The client goes before the server it is connected to.
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  Methods methods_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RpcClient> client_;
};

Status Sum(const Pair& p, int64_t& sum) {
  sum = p.A + p.B;
  return Status();
}

// Each way of registering serves the argument type it names or its handler
// takes: a Pair is added up, and any other argument is refused as one that
// does not decode.
TEST_F(ProcedureTest, EachWayOfAddingServesItsTypes) {
  methods_.Add<Pair, int64_t>(
      "Spelled.Add",
      [](const CallInfo&, const Pair& p, int64_t& sum) { return Sum(p, sum); });
  methods_.Add("Deduced.Add", [](const CallInfo&, const Pair& p, int64_t& sum) {
    return Sum(p, sum);
  });
  methods_.Add("ByValue.Add", [](const CallInfo&, Pair p, int64_t& sum) {
    return Sum(p, sum);
  });
  methods_.Add(kAdd, [](const CallInfo&, const Pair& p, int64_t& sum) {
    return Sum(p, sum);
  });
  methods_.AddLater(
      "DeducedLater.Add",
      [](const CallInfo&, const Pair& p,
         int64_t& sum) -> std::optional<Status> { return Sum(p, sum); });
  // Answered from the loop after the handler has returned.
  methods_.AddLater(kAddLater,
                    [this](const CallInfo& call, const Pair& p,
                           int64_t&) -> std::optional<Status> {
                      server_->PostComplete(call.connection, Status(),
                                            p.A + p.B);
                      return std::nullopt;
                    });
  Start();

  const std::string_view names[] = {"Spelled.Add",      "Deduced.Add",
                                    "ByValue.Add",      kAdd.name,
                                    "DeducedLater.Add", kAddLater.name};
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    const Procedure<Pair, int64_t> add{name};
    int64_t sum = 0;
    EXPECT_EQ(BoundedCall(*client_, add, Pair{2, 40}, sum), Status());
    EXPECT_EQ(sum, 42);
    Status refused = BoundedCall(*client_, name, std::string("2+40"), sum);
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.text(), StartsWith(kBadArgument));
  }
}

TEST_F(ProcedureTest, CallAsyncTakesTheProceduresTypes) {
  methods_.Add(kGreet,
               [](const CallInfo&, const std::string& who, std::string& out) {
                 out = "hello " + who;
                 return Status();
               });
  Start();
  std::string greeting;
  std::promise<Status> done;
  std::future<Status> result = done.get_future();
  // A text literal converts to the procedure's std::string.
  client_->CallAsync(kGreet, "bob", greeting,
                     [&done](Status s) { done.set_value(std::move(s)); });
  ASSERT_EQ(result.wait_for(testutil::kWait), std::future_status::ready);
  EXPECT_EQ(result.get(), Status());
  EXPECT_EQ(greeting, "hello bob");
}

TEST(ConnectionEnded, OnlyTheTextsOfAConnectionThatEnded) {
  struct Case {
    std::string text;  // empty: success
    bool ended;
  };
  const Case cases[] = {
      {"connection is shut down", true},
      {"unexpected EOF", true},
      {"short write", true},
      {"read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer", true},
      {"write tcp 127.0.0.1:1->127.0.0.1:2: broken pipe", true},
      // The value after an error header could not be read past: the
      // stream's position is lost.
      {std::string(kReadingErrorBody) + "unexpected EOF", true},
      {"", false},
      {"not joined on this connection", false},
      // The reply did not fit its holder; the connection goes on.
      {std::string(kReadingBody) + "value for \"A\" out of range", false},
      {"dial tcp 127.0.0.1:1: connection refused", false},
      {"a service's text that mentions read tcp ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Status s = c.text.empty() ? Status() : Status::Error(c.text);
    EXPECT_EQ(ConnectionEnded(s), c.ended);
  }
}

}  // namespace
}  // namespace chatrpc::rpc
