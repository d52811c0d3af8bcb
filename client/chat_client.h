#pragma once
// The chat client: ChatClient, one user's handle on one connection to the
// chat service, with its four service calls, the polling step and the plain
// poller. The console program built on it is client/front_end.h.
//
// Ownership: the ChatClient owns the rpc::RpcClient, which owns the socket,
// its buffers, the encoder, the decoder and the reading thread.
// Threads: any number of threads may use one ChatClient with no lock of
// their own: its fields never change after NewChatClient, and the RpcClient
// pipelines calls from all of them.
// Errors: ChatClient hands the call layer's Status texts up unchanged; the
// front end decides what they mean: fatal for connecting and joining, a
// "Send error:" line for a send, silence for a poll and for leaving.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/notification.h"
#include "base/status.h"
#include "chat/protocol.h"
#include "rpc/rpc_client.h"

namespace chatrpc::client {

using base::Result;
using base::Status;

// The procedures of the chat service, named as the service knows them.
using chat::kGetMessages;
using chat::kJoin;
using chat::kLeave;
using chat::kSendMessage;

// Polls fall due on this schedule, counted from the poller's start, whatever
// the replies say or how long they take.
inline constexpr std::chrono::milliseconds kPollInterval{500};

// How long Join, SendMessage and Leave wait for their answers before they
// fail with rpc::kCallTimedOut. Leave is the farewell on the way out, which
// a stalled service must not hold up for long.
inline constexpr std::chrono::seconds kJoinTimeout{10};
inline constexpr std::chrono::seconds kSendTimeout{10};
inline constexpr std::chrono::seconds kLeaveTimeout{2};
// How long connecting (and connecting again, after a lost connection) may
// take before it fails with "dial tcp <addr>: i/o timeout": a service that
// does not take the connection must not hold the client up for the
// system's two minutes.
inline constexpr std::chrono::seconds kConnectTimeout{10};

// One user in the chat over one connection. Each operation is one blocking
// call with no retry, bounded as above (a poll has no bound); nothing is
// checked before it is sent (an empty user ID or text goes to the service as it
// is). Failures are the call layer's texts, unchanged: the service's own error
// text, rpc::kShutDown once Close ran or the connection was lost, network
// failures.
class ChatClient {
 public:
  ChatClient(std::unique_ptr<rpc::RpcClient> client, std::string userID);
  ChatClient(const ChatClient&) = delete;
  ChatClient& operator=(const ChatClient&) = delete;

  // The history the service keeps for this user.
  Result<std::vector<chat::Message>> Join();
  // Proves to a service that keeps accounts that this connection speaks for
  // this user; Join then succeeds. Fails with the service's text ("wrong
  // user ID or password", ...), or false from the service as "authentication
  // refused". password is neither kept nor copied past the call.
  Status Authenticate(std::string_view password);
  // Join, then, when the service answers chat::kAuthenticationRequired and
  // password is not empty, Authenticate and Join again.
  Result<std::vector<chat::Message>> JoinWithPassword(
      std::string_view password);
  // Sends content under this user's ID with the zero Time; the service
  // stamps it. The service's boolean reply is not looked at.
  Status SendMessage(std::string_view content);
  // The messages the service holds for this user now.
  Result<std::vector<chat::Message>> GetMessages();
  // Leaves the chat; the boolean reply is not looked at.
  Status Leave();
  // Raises the stop signal, then closes the connection without waiting for
  // anything: calls still outstanding fail, later ones fail at once with
  // rpc::kShutDown. Sends nothing; a second Close changes nothing.
  void Close();

  // The step both pollers take on each tick (receiveMessages here, the
  // interactive console's session thread): GetMessages, then each message
  // to deliver, in the order received. A failed call delivers nothing and
  // comes back unchanged.
  Status Poll(const std::function<void(chat::Message)>& deliver);

  // The poller of the plain console: from now until the stop signal is
  // raised, polls every kPollInterval and writes each message to outFd as a
  // live line, one write per message. A failed poll is dropped without a
  // trace and the next tick polls again. Returns only after it has seen the
  // stop signal; a poll under way is never interrupted. Runs on its own
  // thread; outFd is not owned.
  void receiveMessages(int outFd);

  const std::string& userID() const { return userID_; }

 private:
  const std::unique_ptr<rpc::RpcClient> client_;
  const std::string userID_;
  base::Notification done_;  // the stop signal
};

// Connects to serverAddr ("host:port", or "tls://host:port" for TLS checked
// against the system's CA store plus the PEM file CHAT_CA_FILE names, if set)
// within kConnectTimeout and makes the ChatClient for userID; calls no
// procedure. Fails with the call layer's connect failure unchanged.
Result<std::unique_ptr<ChatClient>> NewChatClient(std::string_view serverAddr,
                                                  std::string_view userID);

}  // namespace chatrpc::client
