// A child process, owned by the one thread that waits for it, and kill
// handles that others may hold. The owner reaps the child only under the lock
// that a kill takes, so a kill never reaches a process id that has been reaped
// and may already belong to another process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

namespace tolvanrik {

namespace detail {
struct ProcessSlot {
  explicit ProcessSlot(pid_t pid) : pid(pid) {}
  const pid_t pid;
  std::mutex mutex;
  bool reaped = false;  // guarded by mutex
};
}  // namespace detail

class KillHandle {
 public:
  KillHandle() = default;
  // SIGKILL, unless the child has been reaped; false when nothing was sent.
  bool kill() const;

 private:
  friend class ChildProcess;
  explicit KillHandle(std::shared_ptr<detail::ProcessSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<detail::ProcessSlot> slot_;
};

class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : slot_(std::make_shared<detail::ProcessSlot>(pid)) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child nobody waited for is killed and reaped, never left a zombie.
  ~ChildProcess();

  pid_t pid() const { return slot_->pid; }
  KillHandle kill_handle() const { return KillHandle(slot_); }
  // Blocks until the child has ended, then reaps it; its status is not kept.
  void wait();

 private:
  bool reaped() const;
  void finish();
  std::shared_ptr<detail::ProcessSlot> slot_;
};

}  // namespace tolvanrik
