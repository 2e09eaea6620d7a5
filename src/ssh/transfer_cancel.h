// A cancel honoured in every phase of a transfer, also while a step waits
// on a server (opening a session, a listing) that may take long to answer.
#pragma once

#include <chrono>
#include <memory>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/jobs.h"
#include "lib/result.h"
#include "ssh/connection.h"

namespace tolvanrik {

namespace detail {

template <typename T>
using OutcomeQueue =
    asio::experimental::concurrent_channel<void(std::error_code, std::shared_ptr<Result<T>>)>;

template <typename T>
asio::awaitable<void> deliver_outcome(std::shared_ptr<OutcomeQueue<T>> queue,
                                      asio::awaitable<Result<T>> work) {
  auto outcome = std::make_shared<Result<T>>(co_await std::move(work));
  (void)queue->try_send(std::error_code(), std::move(outcome));
}

}  // namespace detail

// What a cancelled transfer waits for its files to stop and their temporary
// files to go: a round trip or two on a link that still answers.
inline constexpr std::chrono::milliseconds kCancelGrace{5000};

// The outcome of `work`, or "Cancelled" as soon as the job is cancelled.
// The work runs on its own, so that one that ignores cancellation cannot
// hold the cancel up; cut short, it still runs to its end and its outcome
// is dropped. `work` must own what it uses. A work that stops on a cancel
// by itself and tidies up behind it (removing what it made) is given
// `grace` to do so before the cancel answers, so that in the usual case
// nothing of it is left once "Cancelled" is said; only a work stuck on a
// server that stopped answering is left to end on its own.
template <typename T>
asio::awaitable<Result<T>> unless_cancelled(Job& job, asio::awaitable<Result<T>> work,
                                            std::chrono::milliseconds grace = {}) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
  if (job.cancelled()) co_return cancelled_error();
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<detail::OutcomeQueue<T>>(executor, 1);
  asio::co_spawn(executor, detail::deliver_outcome<T>(queue, std::move(work)), asio::detached);
  auto raced = co_await (queue->async_receive(kAsTuple) || job.wait_cancelled());
  if (raced.index() == 1) {
    if (grace.count() > 0) {
      asio::steady_timer timer(executor, grace);
      (void)co_await (queue->async_receive(kAsTuple) || timer.async_wait(kAsTuple));
    }
    co_return cancelled_error();
  }
  auto [error, outcome] = std::get<0>(std::move(raced));
  if (error || !outcome) co_return cancelled_error();
  co_return std::move(*outcome);
}

// A transfer's job on the connection `conn_id`: registered first, so that a
// cancel during the session's opening is not lost. Its work, made by
// `make_work(connection, job)` and owning what it uses, answers a cancel at
// once, also where a silent link holds one of its requests.
template <typename T, typename MakeWork>
asio::awaitable<Result<T>> transfer_job(SshState& ssh, std::string job_id, std::string conn_id,
                                        MakeWork make_work) {
  JobScope scope(ssh, std::move(job_id));
  CO_TRY(auto connection, get_connection(ssh, conn_id));
  co_return co_await unless_cancelled(scope.job(), make_work(std::move(connection), scope.shared()),
                                      kCancelGrace);
}

}  // namespace tolvanrik
