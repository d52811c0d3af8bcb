#pragma once
// The chat's vocabulary on the call protocol, shared by the client, the
// service and their tests: the procedures, with their argument and reply
// types, and the message they exchange. The service registers each procedure
// with its Procedure (rpc::Methods::Add) and the client calls it with the same
// one (rpc::RpcClient::Call), so both ends take their types from here; the
// names alone (kJoin, ...) are for code that looks at calls on the wire.

#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "rpc/procedure.h"

namespace chatrpc::chat {

// The sender of the service's own notices.
inline constexpr std::string_view kSystemUserID = "SYSTEM";

// One chat message. UserID kSystemUserID marks a notice from the service;
// the service sets Timestamp, a client sends the zero Time. Field names are
// the wire names, in wire order.
struct Message {
  std::string UserID;
  std::string Content;
  codec::Time Timestamp;
  bool operator==(const Message&) const = default;
};

// Argument: the user ID. Reply: the history.
inline constexpr rpc::Procedure<std::string, std::vector<Message>>
    kJoinProcedure{"ChatServer.Join"};
// Argument: a Message from a user joined on the connection. Reply: true.
inline constexpr rpc::Procedure<Message, bool> kSendMessageProcedure{
    "ChatServer.SendMessage"};
// Argument: the user ID. Reply: the Messages queued since its last poll.
inline constexpr rpc::Procedure<std::string, std::vector<Message>>
    kGetMessagesProcedure{"ChatServer.GetMessages"};
// Argument: the user ID. Reply: true.
inline constexpr rpc::Procedure<std::string, bool> kLeaveProcedure{
    "ChatServer.Leave"};

// The Join refusal of a service that keeps accounts, to a connection that
// has not authenticated as that user ID.
inline constexpr std::string_view kAuthenticationRequired =
    "authentication required";

// Who a connection speaks for, on a service that keeps accounts. Field
// names are the wire names, in wire order.
struct Credentials {
  std::string UserID;
  std::string Password;
};
// Argument: the Credentials. Reply: true, once the connection may join as
// UserID.
inline constexpr rpc::Procedure<Credentials, bool> kAuthenticateProcedure{
    "ChatServer.Authenticate"};

inline constexpr std::string_view kJoin = kJoinProcedure.name;
inline constexpr std::string_view kSendMessage = kSendMessageProcedure.name;
inline constexpr std::string_view kGetMessages = kGetMessagesProcedure.name;
inline constexpr std::string_view kLeave = kLeaveProcedure.name;
inline constexpr std::string_view kAuthenticate = kAuthenticateProcedure.name;

// The service's answer to a call for a user it does not hold on this
// connection (dropped, or never joined): a client that polls joins again.
inline constexpr std::string_view kNotJoined = "not joined on this connection";

}  // namespace chatrpc::chat

CHATRPC_RECORD(chatrpc::chat::Message, UserID, Content, Timestamp);
CHATRPC_RECORD(chatrpc::chat::Credentials, UserID, Password);
