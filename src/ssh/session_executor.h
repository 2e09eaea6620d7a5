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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/channel_inbox.h"
#include "ssh/host_key.h"
#include "ssh/session_channel.h"
#include "ssh/ssh_handles.h"

namespace tolvanrik {

class ExecutorCore;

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
  // success and on failure after key exchange, `seen` receives the server's
  // host key (fingerprint and type).
  asio::awaitable<Status> handshake(std::chrono::steady_clock::time_point deadline,
                                    std::shared_ptr<ServerKey> seen);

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

  // `receive_window` (bytes) above libssh's own keeps that much data in
  // flight on a long link; 0 leaves libssh's.
  asio::awaitable<Result<std::shared_ptr<SessionChannel>>> open_channel(std::uint32_t receive_window = 0);

  // Whether the server holds a session channel open besides those in use
  // (the one opened ahead of need), once its open has been answered: then
  // it serves sessions side by side.
  asio::awaitable<bool> spare_session_open();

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
