// A console's input, queued and written whenever the console takes more, so
// that a shell which does not read its input never blocks the caller.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio.hpp>

#include "lib/result.h"
#include "lib/unique_fd.h"

namespace tolvanrik {

class TerminalInput {
 public:
  TerminalInput() = default;
  // The writes run on `executor`; the descriptor becomes non-blocking.
  TerminalInput(asio::any_io_executor executor, UniqueFd console);
  TerminalInput(TerminalInput&&) = default;
  TerminalInput& operator=(TerminalInput&& other) noexcept;
  // Drops what is still queued.
  ~TerminalInput();

  // Queues `bytes` behind what was queued before and returns at once. Fails
  // with the error of an earlier write that could not be done.
  Status write(std::string bytes);
  // Drops the queue and ends a write that waits; later writes fail.
  void close();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace tolvanrik
