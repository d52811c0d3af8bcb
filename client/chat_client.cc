#include "client/chat_client.h"

#include <cstdlib>
#include <random>
#include <utility>

#include "base/secret_line.h"
#include "client/internal/console.h"
#include "client/internal/render.h"
#include "client/internal/ticker.h"

namespace chatrpc::client {

ChatClient::ChatClient(std::unique_ptr<rpc::RpcClient> client,
                       std::string userID)
    : client_(std::move(client)), userID_(std::move(userID)) {}

Result<std::vector<chat::Message>> ChatClient::Join() {
  std::vector<chat::Message> history;
  if (Status s = client_->Call(chat::kJoinProcedure, userID_, history,
                               {.timeout = kJoinTimeout});
      !s.ok())
    return s;
  return history;
}

Status ChatClient::Authenticate(std::string_view password) {
  chat::Credentials credentials{userID_, std::string(password)};
  bool reply = false;
  // Part of joining, so bounded as a Join is: a service that stalls here
  // must not hang the start or a reconnect.
  Status s = client_->Call(chat::kAuthenticateProcedure, credentials, reply,
                           {.timeout = kJoinTimeout});
  base::WipeSecret(credentials.Password);
  if (s.ok() && !reply) return Status::Error("authentication refused");
  return s;
}

Result<std::vector<chat::Message>> ChatClient::JoinWithPassword(
    std::string_view password) {
  Result<std::vector<chat::Message>> history = Join();
  if (history.ok() || password.empty() ||
      history.status().text() != chat::kAuthenticationRequired) {
    return history;
  }
  if (Status s = Authenticate(password); !s.ok()) return s;
  return Join();
}

Status ChatClient::SendMessage(std::string_view content) {
  const chat::Message message{userID_, std::string(content), codec::Time{}};
  bool reply = false;
  return client_->Call(chat::kSendMessageProcedure, message, reply,
                       {.timeout = kSendTimeout});
}

Result<std::vector<chat::Message>> ChatClient::GetMessages() {
  std::vector<chat::Message> messages;
  if (Status s = client_->Call(chat::kGetMessagesProcedure, userID_, messages);
      !s.ok()) {
    return s;
  }
  return messages;
}

Status ChatClient::Poll(const std::function<void(chat::Message)>& deliver) {
  Result<std::vector<chat::Message>> messages = GetMessages();
  if (!messages.ok()) return messages.status();
  for (chat::Message& m : *messages) deliver(std::move(m));
  return Status();
}

Status ChatClient::Leave() {
  bool reply = false;
  return client_->Call(chat::kLeaveProcedure, userID_, reply,
                       {.timeout = kLeaveTimeout});
}

void ChatClient::Close() {
  done_.Notify();
  (void)client_->Close();  // a second Close only reports kShutDown again
}

void ChatClient::receiveMessages(int outFd) {
  internal::Ticker ticker(kPollInterval, internal::Ticker::Clock::now());
  // Only picks between a stop and a tick that are both ready; any seed does.
  std::minstd_rand rng(static_cast<std::minstd_rand::result_type>(
      internal::Ticker::Clock::now().time_since_epoch().count()));
  while (internal::WaitForStopOrTick(done_, ticker, rng) ==
         internal::Woken::kTick) {
    // A failed poll is dropped: the next tick simply polls again.
    (void)Poll([outFd](const chat::Message& m) {
      internal::Print(outFd, internal::LiveLine(m));
    });
  }
}

namespace {

// "tls://host:port" dials TLS, anything else clear text as given.
Result<std::unique_ptr<rpc::RpcClient>> Dial(std::string_view serverAddr) {
  constexpr std::string_view kTlsScheme = "tls://";
  const rpc::ClientOptions options{.connectTimeout = kConnectTimeout};
  if (!serverAddr.starts_with(kTlsScheme)) {
    return rpc::RpcClient::Connect("tcp", serverAddr, options);
  }
  rpc::TlsClientOptions tls;
  // Added to the system's store, for a deployment with its own CA.
  if (const char* caFile = std::getenv("CHAT_CA_FILE")) tls.caFile = caFile;
  return rpc::RpcClient::Connect("tcp", serverAddr.substr(kTlsScheme.size()),
                                 tls, options);
}

}  // namespace

Result<std::unique_ptr<ChatClient>> NewChatClient(std::string_view serverAddr,
                                                  std::string_view userID) {
  Result<std::unique_ptr<rpc::RpcClient>> rpcClient = Dial(serverAddr);
  if (!rpcClient.ok()) return rpcClient.status();
  return std::make_unique<ChatClient>(std::move(rpcClient).value(),
                                      std::string(userID));
}

}  // namespace chatrpc::client
