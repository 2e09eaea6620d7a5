// A cancel honoured in every phase of a transfer, also while a step waits
// on a server (opening a session, a listing) that may take long to answer.
#pragma once

#include <memory>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/jobs.h"
#include "lib/result.h"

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

// The outcome of `work`, or "Cancelled" as soon as the job is cancelled.
// The work runs on its own, so that one that ignores cancellation cannot
// hold the cancel up; cut short, it still runs to its end and its outcome
// is dropped. `work` must own what it uses.
template <typename T>
asio::awaitable<Result<T>> unless_cancelled(Job& job, asio::awaitable<Result<T>> work) {
  using namespace asio::experimental::awaitable_operators;
  if (job.cancelled()) co_return cancelled_error();
  auto executor = co_await asio::this_coro::executor;
  auto queue = std::make_shared<detail::OutcomeQueue<T>>(executor, 1);
  asio::co_spawn(executor, detail::deliver_outcome<T>(queue, std::move(work)), asio::detached);
  auto receive = queue->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(receive) || job.wait_cancelled());
  if (raced.index() == 1) co_return cancelled_error();
  auto [error, outcome] = std::get<0>(std::move(raced));
  if (error || !outcome) co_return cancelled_error();
  co_return std::move(*outcome);
}

}  // namespace tolvanrik
