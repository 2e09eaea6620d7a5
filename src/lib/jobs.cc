/*
 * Keeps cancellable jobs in a map by id and completes the waits pending on them. The free
 * functions find a job under jobs_mutex, and cancelling one takes its own mutex_ while that lock
 * is held, so the order is registry first, job second.
 */
#include "lib/jobs.h"

#include <vector>

#include "lib/managed_state.h"

namespace tolvanrik {

void Job::cancel() {
  std::vector<Wake> woken;
  {
    std::lock_guard lock(mutex_);
    // A repeated call leaves here: the first one has already taken the waiters.
    if (cancelled_.exchange(true)) return;
    for (auto& [id, wake] : waiters_) woken.push_back(std::move(wake));
    waiters_.clear();
  }
  // Waking only posts the waiters' continuations; they run on their own executors.
  for (auto& wake : woken) wake({});
}

void Job::abort_wait(std::uint64_t id) {
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    auto found = waiters_.find(id);
    // cancel() may have taken this waiter first; the lock lets just one of the two wake it.
    if (found == waiters_.end()) return;
    wake = std::move(found->second);
    waiters_.erase(found);
  }
  wake(asio::error::operation_aborted);
}

std::shared_ptr<Job> register_job(SshState& ssh, const std::string& job_id) {
  auto job = std::make_shared<Job>();
  std::lock_guard lock(ssh.jobs_mutex);
  ssh.job_registry[job_id] = job;
  return job;
}

void remove_job(SshState& ssh, const std::string& job_id) {
  // Declared before the lock, so a last reference is dropped after jobs_mutex is released.
  std::shared_ptr<Job> released;
  std::lock_guard lock(ssh.jobs_mutex);
  auto found = ssh.job_registry.find(job_id);
  if (found == ssh.job_registry.end()) return;
  released = std::move(found->second);
  ssh.job_registry.erase(found);
}

void cancel_job(SshState& ssh, const std::string& job_id) {
  std::lock_guard lock(ssh.jobs_mutex);
  auto found = ssh.job_registry.find(job_id);
  if (found != ssh.job_registry.end()) found->second->cancel();
}

std::size_t cancel_all_jobs(SshState& ssh) {
  std::lock_guard lock(ssh.jobs_mutex);
  for (auto& [id, job] : ssh.job_registry) job->cancel();
  // Cancelled jobs stay registered, so ones cancelled earlier count too.
  return ssh.job_registry.size();
}

bool jobs_running(SshState& ssh) {
  std::lock_guard lock(ssh.jobs_mutex);
  return !ssh.job_registry.empty();
}

}  // namespace tolvanrik
