// Arbitrary bytes as one connection's stream to the chat service: framing,
// type descriptions, call headers and arguments, and the chat's procedures
// (Authenticate answering that accounts are not enabled) on a room where
// another user is joined. The input's first byte picks how the
// rest arrives (1 to 64 bytes at a time), as a socket would cut it. Nothing
// may crash, hang, or hold more than the bytes fed plus the session's and
// the room's limits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/codec.h"
#include "fuzz/fuzz_check.h"
#include "rpc/call_session.h"
#include "server/chat_room.h"
#include "server/chat_service.h"

namespace base = chatrpc::base;
namespace chat = chatrpc::chat;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;
namespace server = chatrpc::server;

namespace {

constexpr int kCallsPerTurn = 16;

// Small limits, so that inputs reach them.
constexpr rpc::SessionLimits kSessionLimits{
    .maxFrame = 16 << 10, .maxCall = 32 << 10, .maxDescriptionBytes = 4 << 10};

server::ChatLimits RoomLimits() {
  server::ChatLimits l;
  l.history = 8;
  l.maxContent = 1024;
  l.maxUserID = 32;
  l.maxQueue = 16;
  l.maxPollBytes = 4096;
  l.maxUsersPerConnection = 4;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  server::ChatRoom room(RoomLimits(),
                        [] { return codec::Time::Utc(63'900'000'000); }, {});
  rpc::Methods methods;
  server::AddChatMethods(room, methods);
  // Someone else is there, so that sends and notices have a reader.
  FUZZ_CHECK(room.Join(2, "alice").ok(), "alice cannot join");
  rpc::CallSession session(methods, /*connection=*/1, kSessionLimits);

  std::string out;
  std::size_t fed = 0;
  while (!rest.empty()) {
    const std::string_view piece = rest.substr(0, chunk);
    rest.remove_prefix(piece.size());
    session.Feed(piece);
    fed += piece.size();
    // Each turn that serves a full share consumes bytes, so this ends.
    for (;;) {
      base::Result<int> served = session.ServeCalls(kCallsPerTurn);
      if (!served.ok()) {
        FUZZ_CHECK(!served.status().text().empty(), "a failure without a text");
        room.Disconnect(1);
        return 0;
      }
      FUZZ_CHECK(*served >= 0 && *served <= kCallsPerTurn, "served count");
      session.TakeOutput(&out);
      if (*served < kCallsPerTurn) break;
    }
    FUZZ_CHECK(session.InputSize() <= fed, "input grew beyond what was fed");
    FUZZ_CHECK(session.InputSize() <= kSessionLimits.maxCall + chunk,
               "a call held beyond its limit");
  }
  // The other user's poll is bounded by the room whatever was sent.
  base::Result<std::vector<chat::Message>> polled =
      room.GetMessages(2, "alice");
  FUZZ_CHECK(polled.ok(), "alice lost her place");
  FUZZ_CHECK(polled->size() <= RoomLimits().maxQueue + 1,
             "poll past the queue");
  room.Disconnect(1);
  return 0;
}
