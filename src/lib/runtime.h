// The asynchronous runtime: task commands run as coroutines on a small pool
// of workers; blocking work (name resolution, local file I/O) goes to a
// separate pool so that it never stalls the workers.
#pragma once

#include <thread>
#include <vector>

#include <asio.hpp>

namespace tolvanrik {

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `work` on the blocking pool and resumes the caller with its result.
  template <typename Function>
  auto run_blocking(Function work) -> asio::awaitable<decltype(work())> {
    co_return co_await asio::co_spawn(
        blocking_.get_executor(),
        [work = std::move(work)]() mutable -> asio::awaitable<decltype(work())> { co_return work(); },
        asio::use_awaitable);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace tolvanrik
