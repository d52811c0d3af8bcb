#pragma once
// Limits that many entries share, kept by one timer. Used by rpc/server.cc
// for its connections' idle and handshake limits: a timer and a pending wait
// for each of ten thousand connections cost more than the rest of an idle
// connection's transport state.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>

namespace chatrpc::rpc::internal {

// Entries expire one limit after their clock was last started. All share
// the limit, so the queue is a list in the order the entries started their
// clocks: the front is the first to expire, and restarting a clock moves an
// entry to the back, which costs a few pointer moves and no timer operation.
// One timer is set for the front; when it fires, every entry whose limit has
// passed leaves the queue and expires, and the timer is set for the new
// front. Touched on the loop's thread only.
class ExpiryQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // What an entry embeds. It must leave its queue (Remove) before it is
  // destroyed; the queue holds no ownership.
  struct Entry {
    Entry* prev = nullptr;
    Entry* next = nullptr;
    ExpiryQueue* queue = nullptr;  // the queue it is in, or null
    Clock::time_point since;
  };

  // expire runs for each entry whose limit passed, after the entry left the
  // queue; it may add and remove entries, this one included.
  ExpiryQueue(asio::io_context& io, Clock::duration limit,
              std::function<void(Entry&)> expire);
  ExpiryQueue(const ExpiryQueue&) = delete;
  ExpiryQueue& operator=(const ExpiryQueue&) = delete;

  // (Re)starts entry's clock at now, moving it to the back of this queue
  // from wherever it was.
  void Start(Entry& entry, Clock::time_point now = Clock::now());
  // Takes entry out of whatever queue it is in; nothing if none.
  static void Remove(Entry& entry);

 private:
  void Unlink(Entry& entry);
  void Arm();
  void OnTimer();

  asio::steady_timer timer_;
  const Clock::duration limit_;
  const std::function<void(Entry&)> expire_;
  Entry* front_ = nullptr;
  Entry* back_ = nullptr;
  // A wait is pending for the timer, set at or before the front's limit.
  // An emptied queue cancels it, so that it holds no work on the loop.
  bool armed_ = false;
};

}  // namespace chatrpc::rpc::internal
