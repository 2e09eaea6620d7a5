/*
 * Queues one channel's events under a mutex and hands them over in order, to a parked waiter or to
 * the next caller that asks. Removing an event can end a pause, and the resume callback then runs
 * outside the lock. Once Closed is taken out, it answers every later request.
 */
#include "ssh/channel_inbox.h"

namespace tolvanrik {

void ChannelInbox::push(ChannelEvent event) {
  Deliver deliver;
  ChannelEvent first;
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (final_) return;
    queued_bytes_ += event.bytes.size();
    events_.push_back(std::move(event));
    if (!waiter_) return;
    deliver = std::move(waiter_);
    waiter_ = nullptr;
    waiter_id_ = 0;
    // A waiter parks only on an empty queue, so this is the event just pushed.
    first = pop_locked();
    resume = take_resume_locked();
  }
  // Delivering only posts the consumer's continuation.
  deliver(std::move(first));
  if (resume) resume();
}

std::function<void()> ChannelInbox::take_resume_locked() {
  // With the default marks, 300 KiB unread stays paused and 256 KiB resumes; clearing the flag
  // gives one resume per pause.
  if (!paused_ || queued_bytes_ > low_water_) return nullptr;
  paused_ = false;
  return resume_;
}

bool ChannelInbox::has_room() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_ < high_water_;
}

void ChannelInbox::set_resume(std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  resume_ = std::move(resume);
}

void ChannelInbox::mark_paused() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

ChannelEvent ChannelInbox::pop_locked() {
  // Callers make sure that an empty queue means `final_` is set.
  if (events_.empty()) return *final_;
  ChannelEvent event = std::move(events_.front());
  events_.pop_front();
  queued_bytes_ -= event.bytes.size();
  if (event.kind == ChannelEvent::Kind::Closed) {
    final_ = event;
    events_.clear();
    queued_bytes_ = 0;
  }
  return event;
}

std::uint64_t ChannelInbox::wait(Deliver deliver) {
  std::unique_lock lock(mutex_);
  if (events_.empty() && !final_) {
    waiter_ = std::move(deliver);
    // Ids start at 1, leaving 0 to mean "delivered at once".
    waiter_id_ = next_waiter_id_++;
    return waiter_id_;
  }
  ChannelEvent event = pop_locked();
  std::function<void()> resume = take_resume_locked();
  lock.unlock();
  deliver(std::move(event));
  if (resume) resume();
  return 0;
}

std::optional<ChannelEvent> ChannelInbox::try_next() {
  std::unique_lock lock(mutex_);
  if (events_.empty() && !final_) return std::nullopt;
  ChannelEvent event = pop_locked();
  std::function<void()> resume = take_resume_locked();
  lock.unlock();
  if (resume) resume();
  return event;
}

void ChannelInbox::abort_wait(std::uint64_t id) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    // A late cancellation must not abort a newer waiter.
    if (!waiter_ || waiter_id_ != id) return;
    deliver = std::move(waiter_);
    waiter_ = nullptr;
    waiter_id_ = 0;
  }
  deliver(ChannelEvent{ChannelEvent::Kind::Aborted});
}

}  // namespace tolvanrik
