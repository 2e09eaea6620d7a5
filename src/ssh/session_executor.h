// The session executor: one thread per connection that owns its libssh
// session. libssh sessions are not thread-safe, so every call on a session
// (handshake, authentication, channels, keepalive, disconnect) is posted here
// and runs on this thread; callers on the runtime await the outcome.
//
// The thread runs libssh non-blocking: it polls the session socket and a
// wake-up descriptor through an ssh_event, lets libssh dispatch incoming
// packets to channel callbacks, and retries every pending operation that
// libssh answered with "again". Any number of channels can be open at once
// (terminals, exec channels, SFTP side by side); operations on one channel
// run in the order they were submitted, operations on different channels
// interleave freely.
//
// How to use it (terminals, SFTP and exec all follow this shape):
//
//   CO_TRY(auto channel, co_await executor->open_channel());
//   CO_TRY_STATUS(co_await channel->request_subsystem("sftp"));  // or
//       request_exec(line), request_pty(...) + request_shell()
//   CO_TRY_STATUS(co_await channel->write(bytes));   // done when handed to libssh
//   ChannelEvent event = co_await channel->next();   // in arrival order
//   ... until event.kind == ChannelEvent::Kind::Closed
//
// `next` can be raced with other awaitables (`||`): it supports per-operation
// cancellation. Incoming data is queued per channel; while a consumer leaves
// more than a few hundred KiB unread, the executor stops taking data from
// libssh, so the channel's window is not renewed and the server stops
// sending. Dropping the last reference to a channel closes and frees it.
// The connection's end (server gone, keepalive unanswered, disconnect) ends
// every channel with a Closed event whose text says why, and fails every
// pending and later operation with a text that contains "Disconnected".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/ssh_handles.h"

namespace tolvanrik {

class ExecutorCore;

struct ChannelEvent {
  enum class Kind { Data, ExtendedData, ExitStatus, ExitSignal, Eof, Closed, Aborted };
  Kind kind = Kind::Closed;
  std::string bytes;    // Data, ExtendedData
  int exit_status = 0;  // ExitStatus
  std::string text;     // ExitSignal: the signal's name; Closed: why, when the connection ended
};

// The events of one channel, filled by the executor, drained by one consumer.
class ChannelInbox : public std::enable_shared_from_this<ChannelInbox> {
 public:
  // Above this much unread data the executor leaves further data in libssh.
  static constexpr std::size_t kHighWater = 1 << 20;
  static constexpr std::size_t kLowWater = 256 << 10;

  // Executor side.
  void push(ChannelEvent event);
  bool has_room() const;
  // Called (from the consumer's thread) when a paused channel drained.
  void set_resume(std::function<void()> resume);
  void mark_paused();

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

class SessionExecutor;

// One session channel on a connection. Thread-safe; one reader at a time.
class SessionChannel {
 public:
  SessionChannel(std::shared_ptr<SessionExecutor> executor, std::uint64_t id,
                 std::shared_ptr<ChannelInbox> inbox)
      : executor_(std::move(executor)), id_(id), inbox_(std::move(inbox)) {}
  ~SessionChannel();
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // Requests wait for the server's reply; a refused request is no failure
  // (the server then closes the channel, which `next` reports).
  asio::awaitable<Status> request_exec(std::string command_line);
  asio::awaitable<Status> request_subsystem(std::string name);
  asio::awaitable<Status> request_shell();
  asio::awaitable<Status> request_pty(std::string term, int columns, int rows);
  asio::awaitable<Status> request_env(std::string name, std::string value);
  // Completes once libssh took every byte (the server's window permitting).
  // Data for a channel that the server has already closed is dropped.
  asio::awaitable<Status> write(std::string data);
  asio::awaitable<Status> send_eof();
  // "INT", "TERM", ... without the "SIG".
  asio::awaitable<Status> send_signal(std::string name);
  asio::awaitable<Status> change_window(int columns, int rows);
  asio::awaitable<Status> close();

  // The next event in arrival order; once Closed is reached it repeats.
  asio::awaitable<ChannelEvent> next() { return inbox_->async_next(asio::use_awaitable); }
  template <typename Token>
  auto async_next(Token&& token) {
    return inbox_->async_next(std::forward<Token>(token));
  }

  const std::shared_ptr<SessionExecutor>& executor() const { return executor_; }

 private:
  std::shared_ptr<SessionExecutor> executor_;
  std::uint64_t id_;
  std::shared_ptr<ChannelInbox> inbox_;
};

class SessionExecutor : public std::enable_shared_from_this<SessionExecutor> {
 public:
  // A step runs on the executor thread. It answers nullopt while libssh says
  // "again" and is retried after the next socket activity (or shortly after).
  template <typename T>
  using Step = std::function<std::optional<Result<T>>(ssh_session)>;
  template <typename T>
  using ChannelStep = std::function<std::optional<Result<T>>(ssh_channel)>;

  // Takes over a session whose options are set and whose connected socket
  // was given with SSH_OPTIONS_FD (`socket` is that descriptor).
  static std::shared_ptr<SessionExecutor> start(SessionPtr session, int socket);
  ~SessionExecutor();
  SessionExecutor(const SessionExecutor&) = delete;
  SessionExecutor& operator=(const SessionExecutor&) = delete;

  // The SSH handshake, bounded by `deadline` ("Connection timed out"). On
  // success and on failure after key exchange, `seen` receives the
  // fingerprint of the server's host key.
  asio::awaitable<Status> handshake(std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<std::string> seen);

  template <typename T>
  asio::awaitable<Result<T>> run(Step<T> step) {
    return run_operation<T>(
        0, [step = std::move(step)](ssh_session session, ssh_channel) { return step(session); });
  }
  template <typename T>
  asio::awaitable<Result<T>> run_on_channel(std::uint64_t channel_id, ChannelStep<T> step) {
    return run_operation<T>(
        channel_id, [step = std::move(step)](ssh_session, ssh_channel channel) { return step(channel); });
  }

  asio::awaitable<Result<std::shared_ptr<SessionChannel>>> open_channel();

  // Sends the SSH disconnect message and ends the session. Returns once the
  // request is handed to the executor.
  void disconnect();
  // False once the session ended for any reason.
  bool alive() const;
  // Tests shorten these; the defaults are 20 s and 4.
  void set_keepalive(std::chrono::milliseconds interval, int max_unanswered);

  // Internal: frees a channel whose last handle went away.
  void release_channel(std::uint64_t channel_id);

 private:
  friend class SessionChannel;
  explicit SessionExecutor(std::shared_ptr<ExecutorCore> core);

  using Operation = std::function<bool(ssh_session, ssh_channel)>;  // true when finished
  using Abandon = std::function<void(AppError)>;

  template <typename T>
  asio::awaitable<Result<T>> run_operation(
      std::uint64_t channel_id, std::function<std::optional<Result<T>>(ssh_session, ssh_channel)> step) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
        [this, channel_id, step = std::move(step)](auto handler) mutable {
          using Handler = decltype(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          auto executor = asio::get_associated_executor(*shared, asio::system_executor());
          auto deliver =
              std::make_shared<std::function<void(Result<T>)>>([shared, executor](Result<T> result) {
                asio::post(executor, [shared, result = std::move(result)]() mutable {
                  std::move (*shared)(std::move(result));
                });
              });
          Operation operation = [step = std::move(step), deliver](ssh_session session, ssh_channel channel) {
            std::optional<Result<T>> outcome = step(session, channel);
            if (!outcome) return false;
            (*deliver)(std::move(*outcome));
            return true;
          };
          submit(channel_id, std::move(operation),
                 [deliver](AppError error) { (*deliver)(std::move(error)); });
        },
        asio::use_awaitable);
  }

  void submit(std::uint64_t channel_id, Operation operation, Abandon abandon);

  std::shared_ptr<ExecutorCore> core_;
  std::thread thread_;
};

}  // namespace tolvanrik
