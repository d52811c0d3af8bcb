#pragma once
// StoredChat: the chat kept in an SQLite file (server/store.h) on this
// machine. Every entry the room records is committed by a thread of the
// store's own, in batches (a sync to disk each, milliseconds), while the loop
// goes on serving. A connection's replies to calls that recorded entries (a
// send's message, a join's or a leave's notice) are held until those
// entries are committed; replies of calls that recorded nothing (polls) go
// at once: a message they show that a crash then loses was never confirmed
// to its sender either.
//
// Why replies are held (rpc::Server::HoldRepliesIf) and not answered later
// (Methods::AddLater, as SharedChat does): a held reply lets the connection's
// next calls be served meanwhile, so the sends one client pipelines commit
// together in one batch; a call answered later stops its connection until
// the answer, which would cost every pipelined send a sync of its own. The
// reply itself never changes here: a failed commit stops the service
// (rpc::Server::StopNow), and no reply that waited for it is sent.
//
// Except when the failure is one of room (a full disk, Store::Append): then
// the service goes on serving what needs no commit (polls, the history of
// a user joined again), and refuses sends, joins and leaves with
// kChatStoreFull before they record anything, so a refused message is in
// neither the store nor the room. The batch that failed stays in the room
// and is committed again every kFullRetry, its replies held meanwhile; the
// first commit that succeeds ends the refusals. One log line a
// kFullLogInterval says it is still full.
//
// With a Retention that keeps less than everything, the store's thread also
// removes old entries: one small batch at a time between commits (so a
// send waits a few milliseconds at most), batch after batch while there is
// much to remove, then again every kPruneInterval.
//
// Owned by the ChatServer; owns the Store and the store's thread, which it
// joins at Stop (or on destruction). The room and the rpc::Server must
// outlive it. Threads: the loop's, but for the commits.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "chat/protocol.h"
#include "rpc/server.h"
#include "server/chat_home.h"
#include "server/chat_room.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/store.h"

namespace asio {
class thread_pool;
}  // namespace asio

namespace chatrpc::server {

// The reply to a send, a join or a leave while the store has no room.
inline constexpr std::string_view kChatStoreFull = "chat store full";
// How often a commit that found no room is tried again.
inline constexpr std::chrono::seconds kFullRetry{1};
// How often, while the store stays full, the log says so.
inline constexpr std::chrono::seconds kFullLogInterval{60};

// Entries removed by one batch of retention; a few milliseconds of work.
inline constexpr std::size_t kPruneBatch = 500;
// How often retention looks again once nothing was left to remove.
inline constexpr std::chrono::seconds kPruneInterval{60};

class StoredChat final : public ChatHome {
 public:
  // Opens the store at path (server/store.h for its failure texts), makes its
  // last `history` entries the room's, and from then on holds replies until
  // what their calls recorded is committed, and removes what keep does not
  // keep. log gets the one line of a failed commit or removal. REQUIRES:
  // before server listens; no user joined yet.
  static Result<std::unique_ptr<StoredChat>> Open(
      const std::string& path, std::size_t history, Retention keep,
      ChatRoom& room, rpc::Server& server, LogSink log, ChatMetrics& metrics);
  ~StoredChat() override;
  StoredChat(const StoredChat&) = delete;
  StoredChat& operator=(const StoredChat&) = delete;

  bool Outlives() const override { return true; }
  void Closed(uint64_t connection, bool stopping) override;
  // Waits for the running commit, then commits what is left on the loop's
  // thread.
  void Stop() override;
  // The failed commit ("store <path>: " and SQLite's text), if any.
  Status failure() const override { return failure_; }
  // Reads the store through a connection of its own.
  Status Health() const override;

 private:
  StoredChat(std::unique_ptr<Store> store, Retention keep, rpc::Server& server,
             LogSink log, ChatMetrics& metrics);
  // On the store's thread: one batch of retention, then the next one armed.
  void Prune();
  void PruneAfter(std::chrono::milliseconds delay);
  void Recorded(const chat::Message& m);
  void Served(uint64_t connection);
  bool Hold(uint64_t connection);
  // Hands what the room recorded to the store's thread at the end of this
  // turn, unless a commit is running (its completion starts the next one,
  // so whatever gathers meanwhile commits together).
  void ScheduleCommit();
  void StartCommit();
  // A batch up to entry upTo is committed (or failed; full: for want of
  // room): the replies that waited for it go out.
  void Committed(const Status& s, bool full, uint64_t upTo,
                 std::vector<chat::Message>& batch);
  // The commit of batch found no room: it goes back before what was
  // recorded since, to be tried again after kFullRetry.
  void Full(const Status& s, std::vector<chat::Message>& batch);

  rpc::Server& server_;
  const LogSink log_;
  ChatMetrics& metrics_;          // counted on the store's thread
  std::unique_ptr<Store> store_;  // used by thread_, or after it joined
  // Entries are counted from the start: recorded, then handed to the
  // store's thread, then committed.
  std::vector<chat::Message> unstored_;  // recorded, not yet handed over
  uint64_t recorded_ = 0;
  // Entries up to here belong to a served turn (or to a closed connection's
  // notice); the rest were recorded by the turn being served now.
  uint64_t claimed_ = 0;
  uint64_t committed_ = 0;
  bool commitPosted_ = false;
  bool commitRunning_ = false;
  bool stopping_ = false;
  // The last commit failed for want of room; sends, joins and leaves are
  // refused until one succeeds.
  bool full_ = false;
  std::chrono::steady_clock::time_point fullLogged_;
  // Per open connection: its gathered replies tell of entries recorded up to
  // here and wait until these are committed.
  std::unordered_map<uint64_t, uint64_t> mustCommit_;
  struct Waiting {
    uint64_t upTo;  // the entries that must be committed first
    uint64_t conn;
  };
  std::vector<Waiting> awaitingCommit_;
  Status failure_;
  const Retention keep_;
  // Last, so that it is joined before the members its work uses go.
  std::unique_ptr<asio::thread_pool> thread_;
  // Retention's timer and the retry's after a full store, used on the
  // store's thread only.
  struct Timers;
  std::unique_ptr<Timers> timers_;
};

}  // namespace chatrpc::server
