/*
 * Opens SFTP sessions over an SSH connection and shares one of them. open_sftp holds the slot's
 * AsyncLock while it probes the cached client and, if that fails, replaces it through
 * start_session. open_sftp_lanes works outside the slot and its lock: its extra sessions start
 * concurrently, arrive through a channel and are not cached.
 */
#include "ssh/sftp_session.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include "lib/result.h"

#include "ssh/connection.h"
#include "ssh/sftp_client.h"

namespace tolvanrik {

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](auto handler) {
        // std::function needs a copyable callable, while the completion handler may be move-only;
        // the shared pointer makes the stored resume copyable.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto executor = asio::get_associated_executor(*shared, asio::system_executor());
        // Posting keeps the waiter from running inside the caller of unlock().
        auto resume = [shared, executor] {
          asio::post(executor, [shared]() mutable { std::move (*shared)(); });
        };
        std::unique_lock guard(mutex_);
        if (!held_) {
          held_ = true;
          guard.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

// With a waiter queued, held_ stays true through the handover, so a lock() arriving before that
// waiter runs queues up instead of slipping in.
void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

namespace {

// The channel window of our client settings, kept open all the time: the
// read-ahead of a file fits in it, so one round trip carries 2 MiB per
// channel instead of libssh's 0.64 to 1.28 MB.
constexpr std::uint32_t kSftpReceiveWindow = 2 << 20;

asio::awaitable<Result<std::shared_ptr<SftpClient>>> start_session(Connection& connection) {
  CO_TRY(auto channel, co_await connection.handle->open_channel(kSftpReceiveWindow));
  CO_TRY_STATUS(co_await channel->request_subsystem("sftp"));
  auto started = co_await SftpClient::start(std::move(channel));
  if (!started) co_return AppError::sftp(started.error().inner());
  co_return std::move(*started);
}

}  // namespace

std::size_t lanes_for_round_trip(std::chrono::microseconds round_trip) {
  if (round_trip.count() <= 0) return kMostLanes;
  // Rounds up: 4000 µs gives 7999 / 4000 = 1 lane, 4001 µs gives 8000 / 4000 = 2.
  const auto needed = static_cast<std::size_t>(
      (round_trip + kRoundTripPerLane - std::chrono::microseconds(1)) / kRoundTripPerLane);
  return std::clamp<std::size_t>(needed, 1, kMostLanes);
}

asio::awaitable<std::vector<std::shared_ptr<SftpClient>>> open_sftp_lanes(
    std::shared_ptr<Connection> connection, std::shared_ptr<SftpClient> main) {
  const std::size_t count = lanes_for_round_trip(main->fastest_round_trip());
  std::vector<std::shared_ptr<SftpClient>> lanes{std::move(main)};
  if (count < 2) co_return lanes;
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<SftpClient>)>;
  // Holds count results while count - 1 are sent, so try_send finds room. The coroutines refer to
  // this local, so the second loop waits for one result per session, null for a failed start.
  Channel opened(executor, count);
  for (std::size_t i = 1; i < count; ++i)
    asio::co_spawn(
        executor,
        [connection, &opened]() -> asio::awaitable<void> {
          auto session = co_await start_session(*connection);
          opened.try_send(std::error_code(), session ? *session : nullptr);
        },
        asio::detached);
  for (std::size_t i = 1; i < count; ++i) {
    auto [error, session] = co_await opened.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
    if (!error && session) lanes.push_back(std::move(session));
  }
  co_return lanes;
}

asio::awaitable<Result<std::shared_ptr<SftpClient>>> open_sftp(std::shared_ptr<Connection> connection) {
  SftpSlot& slot = connection->sftp_session;
  auto guard = co_await slot.lock.lock();
  if (slot.session && slot.session->usable()) {
    auto probe = co_await slot.session->realpath(".");
    if (probe) co_return slot.session;
  }
  CO_TRY(auto started, co_await start_session(*connection));
  // Reached only on success: after a failed start the slot keeps its old client, and the next call
  // tries again.
  slot.session = started;
  co_return started;
}

}  // namespace tolvanrik
