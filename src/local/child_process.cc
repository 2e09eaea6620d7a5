#include "local/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace tolvanrik {

bool KillHandle::kill() const {
  if (!slot_) return false;
  std::lock_guard lock(slot_->mutex);
  if (slot_->reaped) return false;
  return ::kill(slot_->pid, SIGKILL) == 0;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    finish();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { finish(); }

void ChildProcess::finish() {
  if (!slot_) return;
  if (!reaped()) {
    KillHandle(slot_).kill();
    wait();
  }
  slot_.reset();
}

bool ChildProcess::reaped() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->reaped;
}

void ChildProcess::wait() {
  // Only the owner reaps, so a child reaped once stays reaped; its id may
  // since belong to another child of ours and must not be waited on again.
  if (reaped()) return;
  // Wait without reaping: until the reap below, the process id stays ours.
  siginfo_t info{};
  while (::waitid(P_PID, slot_->pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(slot_->mutex);
  if (slot_->reaped) return;
  while (::waitpid(slot_->pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Also when waitpid found nothing (ECHILD): the id is not ours any more.
  slot_->reaped = true;
}

}  // namespace tolvanrik
