#include "server/chat_service.h"

#include <string>
#include <vector>

namespace chatrpc::server {

void AddChatMethods(ChatRoom& room, rpc::Methods& methods) {
  using History = std::vector<chat::Message>;
  methods.Add<std::string, History>(
      kJoin,
      [&room](const rpc::CallInfo& call, const std::string& user,
              History& reply) -> Status {
        Result<History> history = room.Join(call.connection, user);
        if (!history.ok()) return history.status();
        reply = std::move(history).value();
        return {};
      });
  methods.Add<chat::Message, bool>(
      kSendMessage, [&room](const rpc::CallInfo& call,
                            const chat::Message& message, bool& reply) {
        Status s = room.Send(call.connection, message);
        reply = s.ok();
        return s;
      });
  methods.Add<std::string, History>(
      kGetMessages,
      [&room](const rpc::CallInfo& call, const std::string& user,
              History& reply) -> Status {
        Result<History> queued = room.GetMessages(call.connection, user);
        if (!queued.ok()) return queued.status();
        reply = std::move(queued).value();
        return {};
      });
  methods.Add<std::string, bool>(
      kLeave,
      [&room](const rpc::CallInfo& call, const std::string& user, bool& reply) {
        Status s = room.Leave(call.connection, user);
        reply = s.ok();
        return s;
      });
}

}  // namespace chatrpc::server
