#pragma once
// The chat's procedures on the call protocol, served by a ChatRoom.

#include <string_view>

#include "chat/protocol.h"
#include "rpc/methods.h"
#include "server/chat_room.h"

namespace chatrpc::server {

using chat::kGetMessages;
using chat::kJoin;
using chat::kLeave;
using chat::kSendMessage;

// Adds the four procedures to methods, and ChatServer.Authenticate answering
// that accounts are not enabled (server/accounts.h replaces it). room must
// outlive every session that uses methods; each call is tied to its session's
// connection id.
void AddChatMethods(ChatRoom& room, rpc::Methods& methods);

}  // namespace chatrpc::server
