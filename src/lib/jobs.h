// Cancellable work: a flag and a notifier, registered under the page's jobId.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <asio.hpp>

namespace tolvanrik {

struct SshState;

class Job : public std::enable_shared_from_this<Job> {
 public:
  bool cancelled() const { return cancelled_.load(); }

  // Sets the flag and wakes every waiter. Idempotent.
  void cancel();

  // Completes when the job is cancelled, at once if it already is. The flag
  // is tested under the same lock that cancel() takes, so a cancel between
  // the test and the wait cannot be lost. Supports per-operation
  // cancellation, so it can race other awaitables with `||`.
  template <typename Token>
  auto async_wait_cancelled(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this()](auto handler) { self->start_wait(std::move(handler)); }, token);
  }

  asio::awaitable<void> wait_cancelled() {
    co_await async_wait_cancelled(asio::redirect_error(asio::use_awaitable, ignored_));
  }

 private:
  using Wake = std::function<void(std::error_code)>;

  template <typename Handler>
  void start_wait(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto executor = asio::get_associated_executor(*shared, asio::system_executor());
    Wake wake = [shared, executor](std::error_code code) {
      asio::post(executor, [shared, code]() mutable { std::move (*shared)(code); });
    };
    auto slot = asio::get_associated_cancellation_slot(*shared);
    std::unique_lock lock(mutex_);
    if (cancelled_.load()) {
      lock.unlock();
      wake({});
      return;
    }
    const std::uint64_t id = next_waiter_++;
    waiters_.emplace(id, std::move(wake));
    lock.unlock();
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        if (auto self = weak.lock()) self->abort_wait(id);
      });
    }
  }

  void abort_wait(std::uint64_t id);

  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::map<std::uint64_t, Wake> waiters_;
  std::uint64_t next_waiter_ = 0;
  static inline thread_local std::error_code ignored_;
};

std::shared_ptr<Job> register_job(SshState& ssh, const std::string& job_id);
void remove_job(SshState& ssh, const std::string& job_id);
// Sets the job's flag and wakes its waiters; an unknown jobId does nothing.
void cancel_job(SshState& ssh, const std::string& job_id);
// Cancels every registered job (the window is closing); answers how many.
std::size_t cancel_all_jobs(SshState& ssh);
// Whether any job is still registered: its work has not yet ended.
bool jobs_running(SshState& ssh);

// Registers a job for the lifetime of a scope and removes it at the end,
// whatever the outcome.
class JobScope {
 public:
  JobScope(SshState& ssh, std::string job_id)
      : ssh_(ssh), job_id_(std::move(job_id)), job_(register_job(ssh_, job_id_)) {}
  ~JobScope() { remove_job(ssh_, job_id_); }
  JobScope(const JobScope&) = delete;
  JobScope& operator=(const JobScope&) = delete;

  Job& job() { return *job_; }
  const std::shared_ptr<Job>& shared() { return job_; }

 private:
  SshState& ssh_;
  std::string job_id_;
  std::shared_ptr<Job> job_;
};

}  // namespace tolvanrik
