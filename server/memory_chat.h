#pragma once
// MemoryChat: the chat lives in the room alone and ends with the process; a
// send is answered as soon as it is served. The default mode, for trying the
// client and for tests.

#include "server/chat_home.h"

namespace chatrpc::server {

class MemoryChat final : public ChatHome {
 public:
  bool Outlives() const override { return false; }
};

}  // namespace chatrpc::server
