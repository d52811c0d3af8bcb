#include "server/chat_room.h"

#include <algorithm>
#include <utility>

#include "codec/codec.h"
#include "server/log.h"

namespace server {

namespace {

std::vector<codec::Message> Copy(const auto& shared) {
  std::vector<codec::Message> out;
  out.reserve(shared.size());
  for (const auto& m : shared) out.push_back(*m);
  return out;
}

}  // namespace

codec::Time Stamp(bool utc) {
  codec::Time now = codec::Time::NowUtc();
  if (utc) return now;
  return codec::Time::Fixed(
      now.seconds, now.nanos,
      static_cast<int32_t>(codec::LocalOffsetAt(now.seconds)));
}

ChatRoom::ChatRoom(ChatLimits limits, std::function<codec::Time()> clock,
                   std::function<void(std::string_view)> log)
    : limits_(limits), clock_(std::move(clock)), log_(std::move(log)) {}

void ChatRoom::Log(std::string line) const {
  if (log_) log_(line);
}

ChatRoom::User* ChatRoom::Find(uint64_t connection, std::string_view user) {
  auto it = users_.find(user);
  if (it == users_.end() || it->second.connection != connection) {
    return nullptr;
  }
  return &it->second;
}

void ChatRoom::Post(Shared message, const User* except) {
  for (auto& [id, user] : users_) {
    if (&user == except) continue;
    // The bound keeps a user who stops polling from holding memory without
    // end; the next poll tells it how many it missed.
    if (user.queue.size() >= limits_.maxQueue) {
      if (user.queue.empty()) {  // a bound of 0 keeps nothing
        ++user.dropped;
        ++dropped_;
        continue;
      }
      user.queue.pop_front();
      ++user.dropped;
      ++dropped_;
    }
    user.queue.push_back(message);
  }
  if (limits_.history == 0) return;
  if (history_.size() >= limits_.history) history_.pop_front();
  history_.push_back(std::move(message));
}

void ChatRoom::Notice(std::string text, const User* except) {
  auto m = std::make_shared<codec::Message>();
  m->UserID = std::string(kSystemUserID);
  m->Content = std::move(text);
  m->Timestamp = clock_();
  Post(std::move(m), except);
}

Result<std::vector<codec::Message>> ChatRoom::Join(uint64_t connection,
                                                   std::string_view user) {
  base::MutexLock lock(mu_);
  auto refuse = [](std::string_view why) -> Status {
    return Status::Error(std::string(why));
  };
  if (user.empty()) return refuse(kEmptyUserID);
  if (user == kSystemUserID) return refuse(kReservedUserID);
  if (user.size() > limits_.maxUserID) return refuse(kUserIDTooLong);
  auto it = users_.find(user);
  if (it != users_.end()) {
    if (it->second.connection != connection) return refuse(kUserIDTaken);
    it->second.queue.clear();
    it->second.dropped = 0;
    return Copy(history_);
  }
  std::vector<std::string>& mine = byConnection_[connection];
  if (mine.size() >= limits_.maxUsersPerConnection) {
    if (mine.empty()) byConnection_.erase(connection);
    return refuse(kTooManyUsers);
  }
  std::vector<codec::Message> history = Copy(history_);
  mine.emplace_back(user);
  User& joined = users_[std::string(user)];
  joined.connection = connection;
  Notice(std::string(user) + std::string(kJoinedNotice), &joined);
  Log("connection " + std::to_string(connection) + ": " + Printable(user) +
      " joined (" + std::to_string(users_.size()) + " users)");
  return history;
}

Status ChatRoom::Send(uint64_t connection, codec::Message message) {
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
  message.Timestamp = clock_();
  ++messages_;
  Post(std::make_shared<const codec::Message>(std::move(message)), sender);
  return {};
}

Result<std::vector<codec::Message>> ChatRoom::GetMessages(
    uint64_t connection, std::string_view user) {
  base::MutexLock lock(mu_);
  User* u = Find(connection, user);
  if (u == nullptr) return Status::Error(std::string(kNotJoined));
  std::vector<codec::Message> out;
  if (u->dropped > 0) {
    out.push_back(codec::Message{
        std::string(kSystemUserID),
        std::to_string(u->dropped) + std::string(kDroppedNotice), clock_()});
    u->dropped = 0;
  }
  std::size_t bytes = 0;
  bool first = true;
  while (!u->queue.empty()) {
    const codec::Message& m = *u->queue.front();
    bytes += m.UserID.size() + m.Content.size();
    if (bytes > limits_.maxPollBytes && !first) break;
    first = false;
    out.push_back(m);
    u->queue.pop_front();
  }
  return out;
}

void ChatRoom::Remove(std::string_view user, std::string_view notice) {
  auto it = users_.find(user);
  if (it == users_.end()) return;
  const uint64_t connection = it->second.connection;
  std::string text = std::string(user) + std::string(notice);
  Log("connection " + std::to_string(connection) + ": " + Printable(user) +
      std::string(notice) + " (" + std::to_string(users_.size() - 1) +
      " users)");
  users_.erase(it);
  Notice(std::move(text), nullptr);
}

Status ChatRoom::Leave(uint64_t connection, std::string_view user) {
  base::MutexLock lock(mu_);
  if (Find(connection, user) == nullptr) {
    return Status::Error(std::string(kNotJoined));
  }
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
  std::vector<std::string> mine = std::move(conn->second);
  byConnection_.erase(conn);
  for (const std::string& user : mine) Remove(user, kDisconnectedNotice);
}

ChatStats ChatRoom::Stats() const {
  base::MutexLock lock(mu_);
  return ChatStats{users_.size(), messages_, dropped_};
}

}  // namespace server
