/*
 * Connects the chat's call procedures to a ChatRoom. Each room-backed handler passes its argument
 * and the call's connection id to the room, then turns the room's answer into a Status and a
 * reply. The handlers keep only a reference to the room and no state of their own.
 */
#include "server/chat_service.h"

#include <string>
#include <vector>

#include "server/accounts.h"

namespace chatrpc::server {

void AddChatMethods(ChatRoom& room, rpc::Methods& methods) {
  using History = std::vector<chat::Message>;
  // The return type is spelled out because the body returns both a Status and {}, from which a
  // lambda cannot deduce one.
  methods.Add(chat::kJoinProcedure,
              [&room](const rpc::CallInfo& call, const std::string& user,
                      History& reply) -> Status {
                Result<History> history = room.Join(call.connection, user);
                if (!history.ok()) return history.status();
                // Reached only on success; a refused join leaves reply as it came.
                reply = std::move(history).value();
                return {};
              });
  methods.Add(chat::kSendMessageProcedure,
              [&room](const rpc::CallInfo& call, const chat::Message& message,
                      bool& reply) {
                Status s = room.Send(call.connection, message);
                // The bool is true exactly when the status is ok, so the two never disagree.
                reply = s.ok();
                return s;
              });
  methods.Add(chat::kGetMessagesProcedure,
              [&room](const rpc::CallInfo& call, const std::string& user,
                      History& reply) -> Status {
                Result<History> queued =
                    room.GetMessages(call.connection, user);
                if (!queued.ok()) return queued.status();
                reply = std::move(queued).value();
                return {};
              });
  // Replaced by the accounts' own check when the service keeps accounts.
  methods.Add(chat::kAuthenticateProcedure,
              [](const rpc::CallInfo&, const chat::Credentials&, bool&) {
                return Status::Error(std::string(kAccountsNotEnabled));
              });
  methods.Add(
      chat::kLeaveProcedure,
      [&room](const rpc::CallInfo& call, const std::string& user, bool& reply) {
        Status s = room.Leave(call.connection, user);
        reply = s.ok();
        return s;
      });
}

}  // namespace chatrpc::server
