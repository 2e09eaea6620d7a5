#include "local/terminal_input.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace tolvanrik {

// Shared with the write in flight. The descriptor is touched only on the
// strand; the queue and the state only under the mutex.
struct TerminalInput::Queue : std::enable_shared_from_this<TerminalInput::Queue> {
  Queue(asio::any_io_executor executor, UniqueFd console)
      : strand(asio::make_strand(executor)), descriptor(strand, console.release()) {}

  void write_front() {
    std::string* front;
    {
      std::lock_guard lock(mutex);
      if (closed || pending.empty()) {
        writing = false;
        return;
      }
      front = &pending.front();
    }
    // Elements of a deque stay where they are while others are added.
    asio::async_write(descriptor, asio::buffer(*front),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        {
                          std::lock_guard lock(self->mutex);
                          if (self->closed) {
                            self->writing = false;
                            return;
                          }
                          self->pending.pop_front();
                          if (error) {
                            self->failure = AppError::io_errno(error.value());
                            self->pending.clear();
                          }
                        }
                        self->write_front();
                      });
  }

  asio::strand<asio::any_io_executor> strand;
  asio::posix::stream_descriptor descriptor;
  std::mutex mutex;
  std::deque<std::string> pending;
  bool writing = false;
  bool closed = false;
  std::optional<AppError> failure;
};

TerminalInput::TerminalInput(asio::any_io_executor executor, UniqueFd console) {
  // The console's descriptors share one open file; its reader polls before
  // each read, so non-blocking is harmless there.
  const int flags = ::fcntl(console.get(), F_GETFL);
  if (flags >= 0) ::fcntl(console.get(), F_SETFL, flags | O_NONBLOCK);
  queue_ = std::make_shared<Queue>(std::move(executor), std::move(console));
}

TerminalInput& TerminalInput::operator=(TerminalInput&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

TerminalInput::~TerminalInput() { close(); }

Status TerminalInput::write(std::string bytes) {
  if (!queue_) return AppError::msg("Terminal closed");
  bool start = false;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->failure) return *queue_->failure;
    if (queue_->closed) return AppError::msg("Terminal closed");
    if (bytes.empty()) return ok_status();
    queue_->pending.push_back(std::move(bytes));
    start = !std::exchange(queue_->writing, true);
  }
  if (start) asio::post(queue_->strand, [queue = queue_] { queue->write_front(); });
  return ok_status();
}

void TerminalInput::close() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return;
    queue_->closed = true;
  }
  // The write in flight ends as aborted and its handler lets the queue go.
  asio::post(queue_->strand, [queue = queue_] {
    std::error_code ignored;
    queue->descriptor.close(ignored);
    std::lock_guard lock(queue->mutex);
    queue->pending.clear();
  });
}

}  // namespace tolvanrik
