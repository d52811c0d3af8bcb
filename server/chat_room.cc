/*
 * Holds the chat's users and recent messages in memory, behind one mutex. Messages and notices go
 * through Post into a single list of entries, and each user has a cursor into it, so a poll copies
 * what lies between the cursor and the end. An entry can name one user to leave out, which is how
 * senders are spared their own messages. Once Share has set a publisher, Post hands entries to it
 * instead, and Append is the way they enter the list. The private helpers expect mu_ to be held
 * already, and the callbacks run under it.
 */
#include "server/chat_room.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "base/utf8.h"
#include "codec/codec.h"
#include "server/log.h"

namespace chatrpc::server {

codec::Time Stamp(bool utc) {
  codec::Time now = codec::Time::NowUtc();
  if (utc) return now;
  // The offset is looked up for this very second, so a daylight saving change takes effect in the
  // first stamp after it.
  return codec::Time::Fixed(
      now.seconds, now.nanos,
      static_cast<int32_t>(codec::LocalOffsetAt(now.seconds)));
}

namespace {

// Unicode's White_Space characters.
bool IsSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
         c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Besides the C0 and C1 controls and DEL, this takes in the characters that override or isolate
// text direction, which could make a name display as another.
bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// Only A to Z are folded. The bytes of a multi-byte UTF-8 character lie outside that range and
// must match exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Status CheckUserID(std::string_view user, std::size_t maxBytes) {
  auto refuse = [](std::string_view why) -> Status {
    return Status::Error(std::string(why));
  };
  if (user.empty()) return refuse(kEmptyUserID);
  if (user.size() > maxBytes) return refuse(kUserIDTooLong);
  char32_t first = 0, last = 0;
  // Decodes character by character, keeping the first and last for the space test below: "Ann Lee"
  // passes, " Ann" does not. A tab or newline is refused anywhere, being a control character as
  // well.
  for (std::size_t pos = 0; pos < user.size();) {
    const base::Utf8Char c = base::DecodeUtf8(user, pos);
    if (!c.valid || IsControl(c.code)) return refuse(kUserIDNotAName);
    if (pos == 0) first = c.code;
    last = c.code;
    pos += c.size;
  }
  if (IsSpace(first) || IsSpace(last)) return refuse(kUserIDNotAName);
  if (EqualsIgnoringAsciiCase(user, kSystemUserID)) {
    return refuse(kReservedUserID);
  }
  return {};
}

ChatRoom::ChatRoom(ChatLimits limits, std::function<codec::Time()> clock,
                   std::function<void(std::string_view)> log)
    : limits_(limits), clock_(std::move(clock)), log_(std::move(log)) {}

void ChatRoom::Log(std::string line) const {
  if (log_) log_(line);
}

// Null means either that nobody has this user ID or that another connection holds it; callers give
// one answer for both.
ChatRoom::User* ChatRoom::Find(uint64_t connection, std::string_view user) {
  auto it = users_.find(user);
  if (it == users_.end() || it->second.connection != connection) {
    return nullptr;
  }
  return &it->second;
}

// With a publisher the entry is not kept here, and the user left out travels by name, since a User
// pointer means nothing outside this room.
void ChatRoom::Post(chat::Message message, User* except,
                    std::string_view exceptName) {
  if (publish_) return publish_(message, except ? exceptName : "");
  Keep(std::move(message), except);
}

void ChatRoom::Keep(chat::Message message, User* except) {
  // ownAhead counts the entries at or past the user's cursor that leave this user out. GetMessages
  // relies on it to tell how many skipped entries were not meant for the user, even after those
  // entries are gone.
  if (except != nullptr) ++except->ownAhead;
  if (record_) record_(message);
  entries_.push_back(Entry{std::move(message), except ? except->serial : 0});
  // Entries older than both bounds are of use to nobody: a Join's history
  // stops short of them and a user that far behind skips them.
  const std::size_t keep = std::max(limits_.history, limits_.maxQueue);
  // With history 50 and maxQueue 200, 200 entries stay. firstSeq_ moves with each one removed, so
  // the cursors keep pointing at the same entries.
  while (entries_.size() > keep) {
    entries_.pop_front();
    ++firstSeq_;
  }
}

void ChatRoom::Notice(std::string text, User* except,
                      std::string_view exceptName) {
  Post(chat::Message{std::string(kSystemUserID), std::move(text), clock_()},
       except, exceptName);
}

// The checks that Join and MayJoin share; it changes nothing but *again. A user already joined on
// this connection succeeds before the limit on users per connection is looked at, so joining again
// works on a full connection.
Status ChatRoom::Admit(uint64_t connection, std::string_view user,
                       bool* again) {
  auto refuse = [](std::string_view why) -> Status {
    return Status::Error(std::string(why));
  };
  *again = false;
  if (Status s = CheckUserID(user, limits_.maxUserID); !s.ok()) return s;
  // Before the room says anything about who is joined.
  if (mayJoin_) {
    if (Status s = mayJoin_(connection, user); !s.ok()) return s;
  }
  auto it = users_.find(user);
  if (it != users_.end()) {
    if (it->second.connection != connection) return refuse(kUserIDTaken);
    *again = true;
    return {};
  }
  auto mine = byConnection_.find(connection);
  if (mine != byConnection_.end() &&
      mine->second.size() >= limits_.maxUsersPerConnection) {
    return refuse(kTooManyUsers);
  }
  return {};
}

// The answer holds only while the lock does, which is why Join runs Admit again for itself.
Result<bool> ChatRoom::MayJoin(uint64_t connection, std::string_view user) {
  base::MutexLock lock(mu_);
  bool again = false;
  if (Status s = Admit(connection, user, &again); !s.ok()) return s;
  return again;
}

Result<std::vector<chat::Message>> ChatRoom::Join(uint64_t connection,
                                                  std::string_view user) {
  base::MutexLock lock(mu_);
  bool again = false;
  if (Status s = Admit(connection, user, &again); !s.ok()) return s;
  if (again) {
    User& u = users_.find(user)->second;
    // The returned history covers everything up to now, so the cursor moves to the end and no own
    // entries lie ahead. Nothing is posted, so this needs no leave from MayRecord.
    u.cursor = End();
    u.ownAhead = 0;
    return History();
  }
  if (Status s = MayRecord(); !s.ok()) return s;
  // Taken before the notice is posted, so the new user's own "joined" line is not in it. The
  // cursor is set before the notice too, which makes ownAhead count that entry when it is kept.
  std::vector<chat::Message> history = History();
  byConnection_[connection].emplace_back(user);
  User& joined = users_[std::string(user)];
  joined.connection = connection;
  joined.serial = ++lastSerial_;
  joined.cursor = End();
  // A new user starts with a full bucket: at a sendRate of 5, ten sends can go out at once.
  joined.sends = 2 * static_cast<double>(limits_.sendRate);
  joined.refilled = std::chrono::steady_clock::now();
  Notice(std::string(user) + std::string(kJoinedNotice), &joined, user);
  Log("connection " + std::to_string(connection) + ": " + Printable(user) +
      " joined (" + std::to_string(users_.size()) + " users)");
  return history;
}

Status ChatRoom::Send(uint64_t connection, chat::Message message) {
  base::MutexLock lock(mu_);
  auto conn = byConnection_.find(connection);
  if (conn == byConnection_.end() || conn->second.empty()) {
    return Status::Error(std::string(kNotJoined));
  }
  User* sender = Find(connection, message.UserID);
  if (sender == nullptr) return Status::Error(std::string(kWrongSender));
  if (message.Content.size() > limits_.maxContent) {
    return Status::Error(std::string(kMessageTooLong));
  }
  // Before the rate: a send refused here costs its sender nothing.
  if (Status s = MayRecord(); !s.ok()) return s;
  if (limits_.sendRate > 0) {
    // A bucket of 2 * sendRate sends, refilled at sendRate a second.
    const auto now = std::chrono::steady_clock::now();
    const double rate = static_cast<double>(limits_.sendRate);
    const std::chrono::duration<double> since = now - sender->refilled;
    // At a sendRate of 5, an empty bucket holds 1.5 sends after 0.3 s: one send passes and 0.5
    // remains. The min keeps a long silence from saving up more than 2 * sendRate.
    sender->sends = std::min(2 * rate, sender->sends + since.count() * rate);
    sender->refilled = now;
    if (sender->sends < 1) {
      return Status::Error(std::string(kSlowDown)
                               .append(std::to_string(limits_.sendRate))
                               .append(kSlowDownTail));
    }
    sender->sends -= 1;
  }
  // The room's clock replaces whatever time the client sent.
  message.Timestamp = clock_();
  ++messages_;
  // A copy, because message is moved into Post in the same call and a view of its UserID would not
  // survive that.
  const std::string name = message.UserID;
  Post(std::move(message), sender, name);
  return {};
}

Result<std::vector<chat::Message>> ChatRoom::GetMessages(
    uint64_t connection, std::string_view user) {
  base::MutexLock lock(mu_);
  User* u = Find(connection, user);
  if (u == nullptr) return Status::Error(std::string(kNotJoined));
  std::vector<chat::Message> out;
  const Seq end = End();
  uint64_t skipped = std::exchange(u->lost, 0);
  // With maxQueue 100, a cursor at 50 and the end at 200, reading resumes at 100 and 50 entries
  // are passed over. If ownAhead is 7 and 4 of those are among the kept, 3 of the 50 were the
  // user's own, so 47 are reported as lost.
  if (end - u->cursor > limits_.maxQueue) {
    // Too far behind: skip to the last maxQueue entries, and count what was
    // skipped that was meant for this user.
    const Seq from = end - limits_.maxQueue;
    std::size_t ownKept = 0;
    for (Seq i = from; i < end; ++i) ownKept += At(i).except == u->serial;
    skipped += (from - u->cursor) - (u->ownAhead - ownKept);
    u->cursor = from;
    u->ownAhead = ownKept;
  }
  if (skipped > 0) {
    dropped_ += skipped;
    out.push_back(chat::Message{
        std::string(kSystemUserID),
        std::to_string(skipped) + std::string(kDroppedNotice), clock_()});
  }
  std::size_t bytes = 0;
  bool first = true;
  for (; u->cursor < end; ++u->cursor) {
    const Entry& e = At(u->cursor);
    if (e.except == u->serial) {
      --u->ownAhead;
      continue;
    }
    const chat::Message& m = e.message;
    bytes += m.UserID.size() + m.Content.size();
    // Stops before the cursor moves on, so this message opens the next poll. The first one goes
    // out whatever its size, or a message larger than the budget would block its reader for good.
    if (bytes > limits_.maxPollBytes && !first) break;
    first = false;
    out.push_back(m);
  }
  return out;
}

// Takes the user out of users_ only; the caller must already have updated byConnection_. The user
// is erased before the notice is posted, and the logged count is one less because the log line
// comes before the erase.
void ChatRoom::Remove(std::string_view user, std::string_view notice) {
  auto it = users_.find(user);
  if (it == users_.end()) return;
  const uint64_t connection = it->second.connection;
  std::string text = std::string(user) + std::string(notice);
  Log("connection " + std::to_string(connection) + ": " + Printable(user) +
      std::string(notice) + " (" + std::to_string(users_.size() - 1) +
      " users)");
  users_.erase(it);
  if (removed_) removed_(user);
  Notice(std::move(text), nullptr, {});
}

Status ChatRoom::Leave(uint64_t connection, std::string_view user) {
  base::MutexLock lock(mu_);
  if (Find(connection, user) == nullptr) {
    return Status::Error(std::string(kNotJoined));
  }
  // Leaving posts a notice, so it is refused when that could not be recorded. Disconnect does not
  // ask, as its users go in any case.
  if (Status s = MayRecord(); !s.ok()) return s;
  auto conn = byConnection_.find(connection);
  std::vector<std::string>& mine = conn->second;
  mine.erase(std::find(mine.begin(), mine.end(), user));
  if (mine.empty()) byConnection_.erase(conn);
  Remove(user, kLeftNotice);
  return {};
}

void ChatRoom::Disconnect(uint64_t connection) {
  base::MutexLock lock(mu_);
  auto conn = byConnection_.find(connection);
  if (conn == byConnection_.end()) return;
  // The names are moved out first, so the views passed to Remove stay valid after the connection's
  // entry is erased.
  std::vector<std::string> mine = std::move(conn->second);
  byConnection_.erase(conn);
  for (const std::string& user : mine) Remove(user, kDisconnectedNotice);
}

std::vector<chat::Message> ChatRoom::History() const {
  std::size_t n = std::min(limits_.history, entries_.size());
  // The newest entries that fit a poll's byte budget (at least one), so that
  // a Join's reply is no larger than a poll's.
  std::size_t bytes = 0;
  // Walks back from the newest. With a budget of 100 and sizes 40, 50 and 30, the sums are 40, 90
  // and 120, so the third does not fit and n becomes 2.
  for (std::size_t k = 1; k <= n; ++k) {
    const chat::Message& m = entries_[entries_.size() - k].message;
    bytes += m.UserID.size() + m.Content.size();
    if (bytes > limits_.maxPollBytes && k > 1) {
      n = k - 1;
      break;
    }
  }
  std::vector<chat::Message> out;
  out.reserve(n);
  for (auto it = entries_.end() - static_cast<std::ptrdiff_t>(n);
       it != entries_.end(); ++it) {
    out.push_back(it->message);
  }
  return out;
}

void ChatRoom::Admission(
    std::function<Status(uint64_t, std::string_view)> mayJoin) {
  base::MutexLock lock(mu_);
  mayJoin_ = std::move(mayJoin);
}

Status ChatRoom::MayRecord() const {
  return mayRecord_ ? mayRecord_() : Status();
}

void ChatRoom::RecordOnlyIf(std::function<Status()> mayRecord) {
  base::MutexLock lock(mu_);
  mayRecord_ = std::move(mayRecord);
}

void ChatRoom::OnRecord(std::function<void(const chat::Message&)> record) {
  base::MutexLock lock(mu_);
  record_ = std::move(record);
}

void ChatRoom::Restore(std::vector<chat::Message> entries) {
  base::MutexLock lock(mu_);
  assert(users_.empty());
  // The recorder is set aside while the entries go in, so that what was read back is not recorded
  // a second time. Keep still trims them to the usual bound.
  auto record = std::exchange(record_, nullptr);
  for (chat::Message& m : entries) Keep(std::move(m), nullptr);
  record_ = std::move(record);
}

void ChatRoom::Share(
    std::function<void(const chat::Message&, std::string_view)> publish,
    std::function<void(std::string_view)> removed) {
  base::MutexLock lock(mu_);
  publish_ = std::move(publish);
  removed_ = std::move(removed);
}

void ChatRoom::Append(chat::Message message, std::string_view except) {
  base::MutexLock lock(mu_);
  User* u = nullptr;
  if (!except.empty()) {
    // If the named user is no longer in this room, nobody is left out and the entry is kept for
    // all.
    auto it = users_.find(except);
    if (it != users_.end()) u = &it->second;
  }
  Keep(std::move(message), u);
}

void ChatRoom::DropAll() {
  base::MutexLock lock(mu_);
  if (users_.empty()) return;
  Log("shared log: " + std::to_string(users_.size()) +
      " users dropped: their bindings ran out");
  users_.clear();
  byConnection_.clear();
}

// Unlike Remove, this posts no notice and does not call removed_. User IDs not in the room are
// passed over, and a connection with no users left loses its entry, as in Leave.
void ChatRoom::Drop(const std::vector<std::string>& users) {
  base::MutexLock lock(mu_);
  for (const std::string& user : users) {
    auto it = users_.find(user);
    if (it == users_.end()) continue;
    const uint64_t connection = it->second.connection;
    auto conn = byConnection_.find(connection);
    std::vector<std::string>& mine = conn->second;
    mine.erase(std::find(mine.begin(), mine.end(), user));
    if (mine.empty()) byConnection_.erase(conn);
    users_.erase(it);
    Log("connection " + std::to_string(connection) + ": " + Printable(user) +
        " dropped: the user ID is held elsewhere (" +
        std::to_string(users_.size()) + " users)");
  }
}

void ChatRoom::Gap(uint64_t entries) {
  base::MutexLock lock(mu_);
  // Each user's next poll adds these to what it skipped itself, reports the sum in one notice and
  // sets lost back to 0.
  for (auto& [name, u] : users_) u.lost += entries;
}

ChatStats ChatRoom::Stats() const {
  base::MutexLock lock(mu_);
  return ChatStats{users_.size(), messages_, dropped_};
}

}  // namespace chatrpc::server
