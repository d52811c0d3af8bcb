#pragma once
// One entry of the shared log (the stream P:log, see server/redis_keys.h):
// its form in Redis, written by XADD and read back from XREAD/XREVRANGE.
//
// An entry is a flat list of fields:
//   u  UserID        c  Content
//   t  Timestamp as "<seconds> <nanos> <zone> <offset>" in decimal: seconds
//      since 0001-01-01 UTC, nanoseconds, the zone's stored number
//      (server/stored_zone.h: 0 UTC, 1 local, 2 fixed), the fixed offset
//      east of UTC in seconds
//   i  the instance that added it
//   x  the user it is not for (its sender, or the user a join notice is
//      about); empty for everyone
// e.g. u alice c hi t "63870000000 5 2 3600" i 9f3c0a1b2c3d4e5f x alice
//
// Fields of other names are ignored; a missing u, c, t or i, or a t that
// does not read, makes the entry foreign (it is skipped with a log line).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "chat/protocol.h"
#include "server/redis_connection.h"

namespace chatrpc::server {

// Why an entry of the log is skipped.
inline constexpr std::string_view kForeignEntry = "not a chat entry";

// One entry of the shared log as the tail reads it.
struct SharedEntry {
  chat::Message message;
  std::string instance;  // the instance that added it
  std::string except;    // the user it is not for (its sender); may be empty
};

// The XADD that appends e to the stream logKey, trimming it approximately
// to keep entries.
std::vector<std::string> AppendEntryCommand(std::string_view logKey,
                                            std::size_t keep,
                                            const SharedEntry& e);

// An entry's fields as Redis returns them. Fails with kForeignEntry.
Result<SharedEntry> DecodeEntry(const redisReply* fields);

}  // namespace chatrpc::server
