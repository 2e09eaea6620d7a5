#include "lib/jobs.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "lib/managed_state.h"
#include "lib/runtime.h"

namespace tolvanrik {
namespace {

using namespace asio::experimental::awaitable_operators;

TEST(JobsTest, CancelReachesRegisteredJobsOnly) {
  SshState ssh;
  cancel_job(ssh, "unknown");  // nothing registered: no effect
  auto job = register_job(ssh, "a");
  cancel_job(ssh, "a");
  cancel_job(ssh, "a");  // twice is harmless
  EXPECT_TRUE(job->cancelled());
  remove_job(ssh, "a");
  EXPECT_TRUE(ssh.job_registry.empty());
  remove_job(ssh, "a");  // absent is no error

  // A job registered again under the same id replaces the entry; the old one
  // is not cancelled.
  auto first = register_job(ssh, "b");
  auto second = register_job(ssh, "b");
  cancel_job(ssh, "b");
  EXPECT_FALSE(first->cancelled());
  EXPECT_TRUE(second->cancelled());
}

// The window's close cancels whatever runs and waits for it to leave.
TEST(JobsTest, CancelAllReachesEveryJobAndRunningSaysWhenTheyHaveLeft) {
  SshState ssh;
  EXPECT_EQ(cancel_all_jobs(ssh), 0u);
  EXPECT_FALSE(jobs_running(ssh));
  auto upload = register_job(ssh, "upload");
  auto task = register_job(ssh, "task");
  EXPECT_TRUE(jobs_running(ssh));
  EXPECT_EQ(cancel_all_jobs(ssh), 2u);
  EXPECT_TRUE(upload->cancelled());
  EXPECT_TRUE(task->cancelled());
  // Cancelled is not ended: the work still runs until it leaves the registry.
  EXPECT_TRUE(jobs_running(ssh));
  remove_job(ssh, "upload");
  EXPECT_TRUE(jobs_running(ssh));
  remove_job(ssh, "task");
  EXPECT_FALSE(jobs_running(ssh));
}

TEST(JobsTest, JobScopeRemovesItsEntryWhateverHappens) {
  SshState ssh;
  {
    JobScope scope(ssh, "j");
    EXPECT_EQ(ssh.job_registry.count("j"), 1u);
  }
  EXPECT_EQ(ssh.job_registry.count("j"), 0u);
}

// The cancel races the waiter's flag test and wait; it must never be lost.
TEST(JobsTest, CancelRacingAWaitIsNeverLost) {
  Runtime runtime(2);
  for (int round = 0; round < 2000; ++round) {
    auto job = std::make_shared<Job>();
    std::promise<void> woke;
    asio::co_spawn(
        runtime.executor(),
        [job]() -> asio::awaitable<void> {
          if (!job->cancelled()) co_await job->wait_cancelled();
        },
        [&woke](std::exception_ptr) { woke.set_value(); });
    std::thread canceller([job] { job->cancel(); });
    canceller.join();
    ASSERT_EQ(woke.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "round " << round;
  }
}

TEST(JobsTest, WaitLosesARaceToOtherWorkWithoutLeavingAWaiter) {
  Runtime runtime(2);
  auto job = std::make_shared<Job>();
  std::promise<int> winner;
  asio::co_spawn(
      runtime.executor(),
      [job]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        auto result = co_await (job->wait_cancelled() || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(result.index());
      },
      [&winner](std::exception_ptr, int index) { winner.set_value(index); });
  EXPECT_EQ(winner.get_future().get(), 1);
  job->cancel();  // no waiter left to wake
}

}  // namespace
}  // namespace tolvanrik
