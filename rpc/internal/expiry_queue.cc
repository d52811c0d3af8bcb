#include "rpc/internal/expiry_queue.h"

#include <utility>

namespace chatrpc::rpc::internal {

ExpiryQueue::ExpiryQueue(asio::io_context& io, Clock::duration limit,
                         std::function<void(Entry&)> expire)
    : timer_(io), limit_(limit), expire_(std::move(expire)) {}

void ExpiryQueue::Start(Entry& entry, Clock::time_point now) {
  // At the back already (the only entry, or the last to call): it stays,
  // and the queue never empties, which would cancel the timer.
  if (entry.queue == this && back_ == &entry) {
    entry.since = now;
    return;
  }
  Remove(entry);
  entry.since = now;
  entry.queue = this;
  entry.prev = back_;
  entry.next = nullptr;
  (back_ != nullptr ? back_->next : front_) = &entry;
  back_ = &entry;
  // A timer already set is set for an earlier limit than this entry's: the
  // clocks of the entries before it started no later.
  if (!armed_) Arm();
}

void ExpiryQueue::Remove(Entry& entry) {
  if (entry.queue != nullptr) entry.queue->Unlink(entry);
}

void ExpiryQueue::Unlink(Entry& entry) {
  (entry.prev != nullptr ? entry.prev->next : front_) = entry.next;
  (entry.next != nullptr ? entry.next->prev : back_) = entry.prev;
  entry.prev = entry.next = nullptr;
  entry.queue = nullptr;
  if (front_ == nullptr && armed_) {
    armed_ = false;
    timer_.cancel();
  }
}

void ExpiryQueue::Arm() {
  armed_ = true;
  // Setting the time cancels a wait still pending from before the queue
  // emptied; that wait's handler sees operation_aborted and does nothing.
  timer_.expires_at(front_->since + limit_);
  timer_.async_wait([this](const asio::error_code& ec) {
    if (!ec) OnTimer();
  });
}

void ExpiryQueue::OnTimer() {
  armed_ = false;
  const Clock::time_point now = Clock::now();
  // expire may change the queue, so the front is read again each time.
  while (front_ != nullptr && now - front_->since >= limit_) {
    Entry& entry = *front_;
    Unlink(entry);
    expire_(entry);
  }
  if (front_ != nullptr && !armed_) Arm();
}

}  // namespace chatrpc::rpc::internal
