#include "server/stored_chat.h"

#include <algorithm>
#include <asio.hpp>
#include <utility>

#include "codec/codec.h"

namespace chatrpc::server {

struct StoredChat::Timers {
  explicit Timers(asio::thread_pool& pool)
      : prune(pool.get_executor()), retry(pool.get_executor()) {}
  asio::steady_timer prune;
  asio::steady_timer retry;
  bool stopped = false;
};

StoredChat::StoredChat(std::unique_ptr<Store> store, Retention keep,
                       rpc::Server& server, LogSink log, ChatMetrics& metrics)
    : server_(server),
      log_(std::move(log)),
      metrics_(metrics),
      store_(std::move(store)),
      keep_(keep),
      thread_(std::make_unique<asio::thread_pool>(1)),
      timers_(std::make_unique<Timers>(*thread_)) {
  if (!keep_.keepsAll()) asio::post(*thread_, [this] { Prune(); });
}

StoredChat::~StoredChat() {
  // The pool's thread ends first: a commit still running uses the store.
  // The timers go before the pool, which owns the service their
  // destructors call.
  thread_->stop();
  thread_->join();
  timers_.reset();
  thread_.reset();
}

Status StoredChat::Health() const { return store_->Health(); }

void StoredChat::Prune() {
  if (timers_->stopped) return;
  Result<std::size_t> removed =
      store_->Prune(keep_, codec::Time::NowUtc().seconds, kPruneBatch);
  if (!removed.ok()) {
    // Retention waits for the next round; commits are what must not stop.
    const std::string line = removed.status().text();
    server_.Post([this, line] {
      if (log_) log_(line);
    });
    return PruneAfter(kPruneInterval);
  }
  // A full batch leaves more behind: the next goes after a pause in which
  // commits waiting behind this one run.
  PruneAfter(*removed == kPruneBatch ? std::chrono::milliseconds(20)
                                     : kPruneInterval);
}

void StoredChat::PruneAfter(std::chrono::milliseconds delay) {
  timers_->prune.expires_after(delay);
  timers_->prune.async_wait([this](const asio::error_code& ec) {
    if (!ec) Prune();
  });
}

Result<std::unique_ptr<StoredChat>> StoredChat::Open(
    const std::string& path, std::size_t history, Retention keep,
    ChatRoom& room, rpc::Server& server, LogSink log, ChatMetrics& metrics) {
  Result<std::unique_ptr<Store>> store = Store::Open(path, log);
  if (!store.ok()) return store.status();
  Result<std::vector<chat::Message>> last = (*store)->Last(history);
  if (!last.ok()) return last.status();
  room.Restore(std::move(last).value());
  std::unique_ptr<StoredChat> chat(new StoredChat(
      std::move(store).value(), keep, server, std::move(log), metrics));
  StoredChat* self = chat.get();
  // The room is called on the loop's thread only, so this runs there too.
  room.OnRecord([self](const chat::Message& m) { self->Recorded(m); });
  server.OnServed([self](uint64_t conn) { self->Served(conn); });
  server.HoldRepliesIf([self](uint64_t conn) { return self->Hold(conn); });
  // With the room's lock held, on the loop's thread: full_ is the loop's.
  room.RecordOnlyIf([self]() -> Status {
    if (self->full_) return Status::Error(std::string(kChatStoreFull));
    return {};
  });
  return chat;
}

void StoredChat::Recorded(const chat::Message& m) {
  unstored_.push_back(m);
  ++recorded_;
  ScheduleCommit();
}

// Nothing else runs between a turn's calls and this, so what was recorded
// since the last claim was recorded by those calls.
void StoredChat::Served(uint64_t connection) {
  if (recorded_ == claimed_) return;
  mustCommit_[connection] = recorded_;
  claimed_ = recorded_;
}

bool StoredChat::Hold(uint64_t connection) {
  auto it = mustCommit_.find(connection);
  if (it == mustCommit_.end() || it->second <= committed_) return false;
  awaitingCommit_.push_back({it->second, connection});
  return true;
}

void StoredChat::Closed(uint64_t connection, bool stopping) {
  mustCommit_.erase(connection);
  if (stopping) stopping_ = true;
  // Its "disconnected" notices wait for no reply.
  claimed_ = recorded_;
}

void StoredChat::Stop() {
  stopping_ = true;
  awaitingCommit_.clear();
  // A waiting timer would keep the store's thread from ending.
  asio::post(*thread_, [this] {
    timers_->stopped = true;
    timers_->prune.cancel();
    timers_->retry.cancel();
  });
  // The running commit ends first; what is left commits here, on the loop's
  // thread, now that the store's thread is gone.
  thread_->join();
  if (failure_.ok() && !unstored_.empty()) {
    bool full = false;
    if (Status st = store_->Append(unstored_, &full); !st.ok()) {
      if (log_) log_(st.text());
      // Still no room: what is lost is logged, and the service did not
      // fail; its stop was asked for.
      if (!full) failure_ = st;
    }
    unstored_.clear();
  }
}

void StoredChat::ScheduleCommit() {
  // While full, the retry's timer starts the next commit.
  if (commitPosted_ || commitRunning_ || stopping_ || full_) return;
  commitPosted_ = true;
  server_.Post([this] { StartCommit(); });
}

void StoredChat::StartCommit() {
  commitPosted_ = false;
  if (commitRunning_ || stopping_ || unstored_.empty()) return;
  commitRunning_ = true;
  auto batch = std::make_shared<std::vector<chat::Message>>();
  batch->swap(unstored_);
  asio::post(*thread_, [this, batch, upTo = recorded_] {
    const auto started = std::chrono::steady_clock::now();
    bool full = false;
    Status s = store_->Append(*batch, &full);
    metrics_.Committed(batch->size(), SecondsSince(started), s.ok());
    server_.Post(
        [this, s, full, upTo, batch] { Committed(s, full, upTo, *batch); });
  });
}

void StoredChat::Full(const Status& s, std::vector<chat::Message>& batch) {
  const auto now = std::chrono::steady_clock::now();
  if (!full_ || now - fullLogged_ >= kFullLogInterval) {
    fullLogged_ = now;
    if (log_) {
      log_(std::string(s.text())
               .append("; sends, joins and leaves are refused (\"")
               .append(kChatStoreFull)
               .append("\") until a commit succeeds"));
    }
  }
  full_ = true;
  batch.insert(batch.end(), std::make_move_iterator(unstored_.begin()),
               std::make_move_iterator(unstored_.end()));
  unstored_ = std::move(batch);
  // Stop commits what is left once more.
  if (stopping_) return;
  asio::post(*thread_, [this] {
    if (timers_->stopped) return;
    timers_->retry.expires_after(kFullRetry);
    timers_->retry.async_wait([this](const asio::error_code& ec) {
      if (!ec) server_.Post([this] { StartCommit(); });
    });
  });
}

void StoredChat::Committed(const Status& s, bool full, uint64_t upTo,
                           std::vector<chat::Message>& batch) {
  commitRunning_ = false;
  if (!s.ok() && full) return Full(s, batch);
  if (s.ok() && full_) {
    full_ = false;
    if (log_) {
      log_(std::string("store ")
               .append(store_->path())
               .append(": commits succeed again; sends, joins and leaves "
                       "are served"));
    }
  }
  if (!s.ok()) {
    // Replies that wait for this commit must never be sent: their
    // connections close with the service.
    if (failure_.ok()) {
      if (log_) log_(s.text());
      failure_ = s;
    }
    awaitingCommit_.clear();
    return server_.StopNow();
  }
  committed_ = upTo;
  std::vector<uint64_t> ready;
  std::erase_if(awaitingCommit_, [&](const Waiting& w) {
    if (w.upTo > committed_) return false;
    ready.push_back(w.conn);
    return true;
  });
  for (uint64_t conn : ready) {
    server_.ReleaseReplies(conn);  // may hold them again
  }
  if (!unstored_.empty()) ScheduleCommit();
}

}  // namespace chatrpc::server
