#pragma once
// The chat's vocabulary on the call protocol, shared by the client, the
// service and their tests: the procedures and the message they exchange.

#include <string>
#include <string_view>

#include "codec/codec.h"

namespace chatrpc::chat {

// Argument: the user ID (text). Reply: the history, a list of Message.
inline constexpr std::string_view kJoin = "ChatServer.Join";
// Argument: a Message from a user joined on the connection. Reply: true.
inline constexpr std::string_view kSendMessage = "ChatServer.SendMessage";
// Argument: the user ID. Reply: the Messages queued since its last poll.
inline constexpr std::string_view kGetMessages = "ChatServer.GetMessages";
// Argument: the user ID. Reply: true.
inline constexpr std::string_view kLeave = "ChatServer.Leave";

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

}  // namespace chatrpc::chat

CHATRPC_RECORD(chatrpc::chat::Message, UserID, Content, Timestamp);
