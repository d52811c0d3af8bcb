#pragma once
// The chat's procedures on the call protocol, served by a ChatRoom.

#include <string_view>

#include "rpc/rpc_server.h"
#include "server/chat_room.h"

namespace server {

// Argument: the user ID (text). Reply: the history, a list of Message.
inline constexpr std::string_view kJoin = "ChatServer.Join";
// Argument: a Message from a user joined on the connection. Reply: true.
inline constexpr std::string_view kSendMessage = "ChatServer.SendMessage";
// Argument: the user ID. Reply: the Messages queued since its last poll.
inline constexpr std::string_view kGetMessages = "ChatServer.GetMessages";
// Argument: the user ID. Reply: true.
inline constexpr std::string_view kLeave = "ChatServer.Leave";

// Adds the four procedures to methods. room must outlive every session that
// uses methods; each call is tied to its session's connection id.
void AddChatMethods(ChatRoom& room, rpc::Methods& methods);

}  // namespace server
