#pragma once
// ChatRoom: the chat itself, without the network. Users join on a connection,
// which the protocol offers as the only proof of who is calling: a user ID is
// bound to the connection that joined it until it leaves or the connection
// ends. Every message and notice goes once into one log; each joined user has
// a cursor into it, and a poll returns what lies between the cursor and the
// end, leaving out what that user caused (its own messages, its own join).
// The history on Join is the log's last entries.
//
// Threads: every method may be called from any thread; one lock guards the
// whole room (calls are short bookkeeping; nothing waits while holding it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "chat/protocol.h"

namespace chatrpc::server {

using base::Result;
using base::Status;

// Error replies, each a whole text.
inline constexpr std::string_view kEmptyUserID = "user ID is empty";
inline constexpr std::string_view kReservedUserID =
    "user ID \"SYSTEM\" is reserved";
inline constexpr std::string_view kUserIDTooLong = "user ID is too long";
inline constexpr std::string_view kUserIDNotAName =
    "user ID is not a valid name";
inline constexpr std::string_view kUserIDTaken =
    "user ID is already joined on another connection";
inline constexpr std::string_view kTooManyUsers =
    "too many users joined on this connection";
using chat::kNotJoined;
inline constexpr std::string_view kWrongSender =
    "message UserID is not a user joined on this connection";
inline constexpr std::string_view kMessageTooLong = "message is too long";
// A send beyond ChatLimits::sendRate: this, the rate, then kSlowDownTail.
inline constexpr std::string_view kSlowDown = "slow down: at most ";
inline constexpr std::string_view kSlowDownTail = " messages a second";

// The sender of the room's own notices.
using chat::kSystemUserID;
// Notice texts: the user ID, then one of these.
inline constexpr std::string_view kJoinedNotice = " joined the chat";
inline constexpr std::string_view kLeftNotice = " left the chat";
inline constexpr std::string_view kDisconnectedNotice = " disconnected";
// Notice at the head of a poll after its queue overflowed: the number of
// messages dropped, then this.
inline constexpr std::string_view kDroppedNotice =
    " older messages were dropped because they were not fetched in time";

struct ChatLimits {
  std::size_t history = 100;       // messages kept and returned by Join
  std::size_t maxContent = 65536;  // bytes of a message's Content
  std::size_t maxUserID = 256;     // bytes of a user ID
  // Log entries a user may fall behind; beyond it the oldest are skipped,
  // and its next poll says how many of them were meant for it.
  std::size_t maxQueue = 1000;
  // Bytes of UserID and Content one poll returns; the rest waits for the
  // next poll. Keeps a reply (and the buffers that carry it) far below
  // maxQueue full-size messages. A poll returns at least one message. A
  // Join's history is the newest entries within the same budget.
  std::size_t maxPollBytes = 256 * 1024;
  std::size_t maxUsersPerConnection = 16;
  // Messages one user may send a second, with bursts of twice as many; the
  // rest are refused (kSlowDown) and not logged. 0: no limit.
  std::size_t sendRate = 0;
};

// Counters for logs and the load generator.
struct ChatStats {
  std::size_t users = 0;  // joined now
  uint64_t messages = 0;  // sent by users, ever
  uint64_t dropped = 0;   // skipped for users too far behind, ever (counted
                          // when their poll reports it)
};

// Whether user may be joined as: fails with kEmptyUserID, kUserIDTooLong
// (more than maxBytes), kUserIDNotAName or kReservedUserID. A name is valid
// UTF-8 without a control character (C0, DEL, C1) or a bidirectional control
// (U+202A-U+202E, U+2066-U+2069), and neither begins nor ends with white
// space, so that no user ID shown on a screen or in a log can start a line,
// move a cursor, turn text around or pass for another. "SYSTEM" in any mix of
// case is the service's own.
Status CheckUserID(std::string_view user, std::size_t maxBytes);

// The service's clock: now, in UTC, or in the service's local offset taken
// once here as a fixed offset. The bytes on the wire are the same as for the
// local zone, and encoding does not look up the zone rules again for every
// copy of the message that goes out.
codec::Time Stamp(bool utc);

class ChatRoom {
 public:
  // clock stamps each message and notice. log receives one line per join
  // and leave (no trailing line feed); it may be empty. Both are
  // called with the room's lock held, so they must not call back into it.
  ChatRoom(ChatLimits limits, std::function<codec::Time()> clock,
           std::function<void(std::string_view)> log);
  ChatRoom(const ChatRoom&) = delete;
  ChatRoom& operator=(const ChatRoom&) = delete;

  // Binds user to connection and returns the history (oldest first). Other
  // users get the notice "<user> joined the chat". Joining again on the same
  // connection returns the history and moves the user's cursor to the end,
  // with no new notice. Fails as CheckUserID does, or with kUserIDTaken or
  // kTooManyUsers.
  Result<std::vector<chat::Message>> Join(uint64_t connection,
                                          std::string_view user);
  // Stamps message and logs it for every joined user but its sender. Fails with
  // kNotJoined (the connection has no user), kWrongSender (message.UserID is
  // not one of its users), kMessageTooLong, or "slow down: at most N messages
  // a second" beyond the sender's rate.
  Status Send(uint64_t connection, chat::Message message);
  // Takes the messages logged for user since its last poll, oldest first, up
  // to ChatLimits::maxPollBytes. Fails with kNotJoined.
  Result<std::vector<chat::Message>> GetMessages(uint64_t connection,
                                                 std::string_view user);
  // Unbinds user; others get "<user> left the chat". Fails with kNotJoined.
  Status Leave(uint64_t connection, std::string_view user);
  // The connection has ended: its users go, each with "<user> disconnected".
  void Disconnect(uint64_t connection);

  ChatStats Stats() const;

  // Asks mayJoin about each user ID a Join names once it is a valid name;
  // its failure is the Join's (and MayJoin's). Called with the room's lock
  // held on the joining thread, so it must not call back into the room.
  // REQUIRES: before any other call.
  void Admission(
      std::function<Status(uint64_t connection, std::string_view user)>
          mayJoin);
  // Asks mayRecord before a call records an entry of a user's own doing (a
  // Send's message, a Join's or a Leave's notice), after the call's other
  // checks; its failure is the call's, and the call changes nothing. A Join
  // of a user already joined on the connection records nothing and is not
  // asked about; nor is Disconnect, which cannot be refused. Called with
  // the room's lock held, so it must not call back into the room.
  // REQUIRES: before any other call.
  void RecordOnlyIf(std::function<Status()> mayRecord);
  // Receives every entry the room logs, in order, with its stamp; called with
  // the room's lock held, so it must not call back into the room. REQUIRES:
  // before any other call.
  void OnRecord(std::function<void(const chat::Message&)> record);
  // Shares the log with other rooms (other instances of the service): from
  // now on an entry is not logged here but handed to publish, with the user
  // it is not for (its sender, or the user a join notice is about; empty:
  // for everyone), and comes back through Append once the shared log has it.
  // removed is told of each user that leaves or is disconnected. Both are
  // called with the room's lock held. REQUIRES: before any other call.
  void Share(std::function<void(const chat::Message&, std::string_view except)>
                 publish,
             std::function<void(std::string_view user)> removed);
  // Logs an entry of the shared log; except names the user it is not for,
  // when that user is joined here.
  void Append(chat::Message message, std::string_view except);
  // The checks of Join without joining: fails as Join does, or tells whether
  // user is already joined on connection (a Join then needs no new binding).
  Result<bool> MayJoin(uint64_t connection, std::string_view user);
  // Unbinds every user quietly: their bindings are gone and their leaving
  // was recorded elsewhere.
  void DropAll();
  // Unbinds these users quietly (those not joined here are skipped): their
  // IDs are held elsewhere now.
  void Drop(const std::vector<std::string>& users);
  // entries of the shared log were lost before this room saw them: every
  // user joined now is told, at the head of its next poll, that they were
  // dropped.
  void Gap(uint64_t entries);

  // Makes entries (oldest first) the log that a first Join sees as history,
  // as if they had been posted; they are not passed to OnRecord's function.
  // REQUIRES: before any user joins.
  void Restore(std::vector<chat::Message> entries);

 private:
  // A log entry's position: the count of entries logged before it.
  using Seq = uint64_t;
  struct Entry {
    chat::Message message;
    uint64_t except = 0;  // the serial of the one user it is not for; 0: none
  };
  struct User {
    uint64_t connection = 0;
    uint64_t serial = 0;  // unique per join, never 0
    Seq cursor = 0;       // the next entry this user has not seen
    // Entries at or after cursor that this user caused (so not for it):
    // what it skips can be counted without the skipped entries.
    std::size_t ownAhead = 0;
    // Entries lost before they reached this room (Gap), not yet reported.
    uint64_t lost = 0;
    // Sends this user may make at once (ChatLimits::sendRate), refilled
    // since refilled.
    double sends = 0;
    std::chrono::steady_clock::time_point refilled{};
  };

  // Logs an entry, or publishes it when the log is shared, for every user
  // except `except` (may be null), whose ID is exceptName.
  void Post(chat::Message message, User* except, std::string_view exceptName)
      CHATRPC_REQUIRES(mu_);
  void Keep(chat::Message message, User* except) CHATRPC_REQUIRES(mu_);
  void Notice(std::string text, User* except, std::string_view exceptName)
      CHATRPC_REQUIRES(mu_);
  Status Admit(uint64_t connection, std::string_view user, bool* again)
      CHATRPC_REQUIRES(mu_);
  void Remove(std::string_view user, std::string_view notice)
      CHATRPC_REQUIRES(mu_);
  void Log(std::string line) const;
  // The user if it is joined on connection, else null.
  User* Find(uint64_t connection, std::string_view user) CHATRPC_REQUIRES(mu_);
  std::vector<chat::Message> History() const CHATRPC_REQUIRES(mu_);
  // What RecordOnlyIf's function says now; success without one.
  Status MayRecord() const CHATRPC_REQUIRES(mu_);
  Seq End() const CHATRPC_REQUIRES(mu_) { return firstSeq_ + entries_.size(); }
  const Entry& At(Seq seq) const CHATRPC_REQUIRES(mu_) {
    return entries_[seq - firstSeq_];
  }

  const ChatLimits limits_;
  const std::function<codec::Time()> clock_;
  const std::function<void(std::string_view)> log_;
  std::function<void(const chat::Message&)> record_ CHATRPC_GUARDED_BY(mu_);
  std::function<Status(uint64_t, std::string_view)> mayJoin_
      CHATRPC_GUARDED_BY(mu_);
  std::function<Status()> mayRecord_ CHATRPC_GUARDED_BY(mu_);
  std::function<void(const chat::Message&, std::string_view)> publish_
      CHATRPC_GUARDED_BY(mu_);
  std::function<void(std::string_view)> removed_ CHATRPC_GUARDED_BY(mu_);

  mutable base::Mutex mu_;
  // The last max(history, maxQueue) entries: enough for a Join's history
  // and for every user who is not too far behind.
  std::deque<Entry> entries_ CHATRPC_GUARDED_BY(mu_);
  Seq firstSeq_ CHATRPC_GUARDED_BY(mu_) = 0;
  uint64_t lastSerial_ CHATRPC_GUARDED_BY(mu_) = 0;
  // Keyed by user ID; a transparent hash lets calls look up by view.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::unordered_map<std::string, User, Hash, std::equal_to<>> users_
      CHATRPC_GUARDED_BY(mu_);
  // The user IDs joined on each connection, in joining order.
  std::unordered_map<uint64_t, std::vector<std::string>> byConnection_
      CHATRPC_GUARDED_BY(mu_);
  uint64_t messages_ CHATRPC_GUARDED_BY(mu_) = 0;
  uint64_t dropped_ CHATRPC_GUARDED_BY(mu_) = 0;
};

}  // namespace chatrpc::server
