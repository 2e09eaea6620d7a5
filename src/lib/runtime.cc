/*
 * Starts the worker threads and, at the end, stops io_ without draining its queue.
 */
#include "lib/runtime.h"

#include <algorithm>

namespace tolvanrik {

Runtime::Runtime(unsigned workers) : guard_(asio::make_work_guard(io_)), blocking_(4) {
  // An unknown core count of 0 becomes 2; 16 becomes 4.
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.join();
}

}  // namespace tolvanrik
