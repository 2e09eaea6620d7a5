// The events of one channel and their flow control: the executor pushes what
// libssh hands it, one consumer awaits them in arrival order. While more than
// kHighWater bytes wait unread the executor stops taking data from libssh, so
// the channel's window is not renewed and the server stops sending; once the
// consumer brings the queue down to kLowWater the executor is told to resume.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

namespace tolvanrik {

struct ChannelEvent {
  // Refused: the server refused a request whose reply came after the
  // request itself was done (the exec request); the channel runs nothing.
  enum class Kind { Data, ExtendedData, ExitStatus, ExitSignal, Eof, Closed, Aborted, Refused };
  Kind kind = Kind::Closed;
  std::string bytes;    // Data, ExtendedData
  int exit_status = 0;  // ExitStatus
  // ExitSignal: the signal's name; Closed: why, when the connection ended;
  // Refused: the error to report.
  std::string text;
  // Refused: the server closed the channel instead of answering, so nothing
  // ran on it; the same request on a new channel may well be served. (A
  // server may close a session channel that has no program yet whenever
  // another session's program ends.)
  bool unanswered = false;
};

// The events of one channel, filled by the executor, drained by one consumer.
class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
 public:
  // Above this much unread data the executor leaves further data in libssh.
  static constexpr std::size_t kHighWater = 1 << 20;
  static constexpr std::size_t kLowWater = 256 << 10;
  // For channels read at the page's pace (terminals, streamed commands):
  // libssh's own window already keeps the link busy, and whatever waits here
  // is what a Ctrl+C still has to wait for.
  static constexpr std::size_t kPacedHighWater = 256 << 10;

  ChannelInbox() = default;
  // Resumes once the queue is down to a quarter of `high_water`.
  explicit ChannelInbox(std::size_t high_water) : high_water_(high_water), low_water_(high_water / 4) {}

  // Executor side.
  void push(ChannelEvent event);
  bool has_room() const;
  // Called (from the consumer's thread) when a paused channel drained.
  void set_resume(std::function<void()> resume);
  void mark_paused();

  // The next event if one is queued, without waiting (Closed repeats once
  // reached, as for async_next).
  std::optional<ChannelEvent> try_next();

  template <typename Token>
  auto async_next(Token&& token) {
    return asio::async_initiate<Token, void(ChannelEvent)>(
        [self = shared_from_this()](auto handler) { self->start_next(std::move(handler)); }, token);
  }

 private:
  using Deliver = std::function<void(ChannelEvent)>;

  template <typename Handler>
  void start_next(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*shared, asio::system_executor());
    Deliver deliver = [shared, executor](ChannelEvent event) {
      asio::post(executor,
                 [shared, event = std::move(event)]() mutable { std::move (*shared)(std::move(event)); });
    };
    auto slot = asio::get_associated_cancellation_slot(*shared);
    const std::uint64_t id = wait(std::move(deliver));
    if (id != 0 && slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort_wait(id);
      });
    }
  }

  // Delivers at once when an event is queued (returns 0), else parks the waiter.
  std::uint64_t wait(Deliver deliver);
  void abort_wait(std::uint64_t id);
  ChannelEvent pop_locked();
  std::function<void()> take_resume_locked();

  const std::size_t high_water_ = kHighWater;
  const std::size_t low_water_ = kLowWater;
  mutable std::mutex mutex_;
  std::deque<ChannelEvent> events_;
  std::size_t queued_bytes_ = 0;
  bool paused_ = false;
  std::optional<ChannelEvent> final_;  // the Closed event, repeated once reached
  Deliver waiter_;
  std::uint64_t waiter_id_ = 0;
  std::uint64_t next_waiter_id_ = 1;
  std::function<void()> resume_;
};

}  // namespace tolvanrik
