// The one SFTP session per connection: opened on first use, kept in the
// connection's slot and reused for as long as it answers.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio.hpp>

#include "lib/result.h"

namespace tolvanrik {

class Connection;
class SftpClient;

// A lock that a coroutine awaits without blocking its thread. Waiters get
// it in arrival order.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  asio::awaitable<Guard> lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// The connection's slot: the lock serialises opening and probing.
struct SftpSlot {
  AsyncLock lock;
  std::shared_ptr<SftpClient> session;
};

// A new reference to the connection's SFTP session: the cached one when it
// still answers a REALPATH of ".", else a freshly opened one.
asio::awaitable<Result<std::shared_ptr<SftpClient>>> open_sftp(std::shared_ptr<Connection> connection);

inline constexpr std::size_t kMostLanes = 4;
// One session's window is 2 MiB: every this much of round trip, one more
// session is needed to keep 512 MiB/s in flight, more than one server
// process encrypts. Each session costs the server's SSH process more work.
inline constexpr std::chrono::microseconds kRoundTripPerLane{4000};

// How many sessions a large file moves over: one on a short link, up to
// kMostLanes as the round trip grows. Unknown (zero) counts as long.
std::size_t lanes_for_round_trip(std::chrono::microseconds round_trip);

// Sessions of their own for one large file, beside `main` (first in the
// answer): each channel has its own window, which one channel alone cannot
// open wide enough for a long link. As many in all as the round trip `main`
// has seen needs, opened side by side; a server that allows fewer channels
// gets fewer, down to `main` alone. They close when the last holder lets go.
asio::awaitable<std::vector<std::shared_ptr<SftpClient>>> open_sftp_lanes(
    std::shared_ptr<Connection> connection, std::shared_ptr<SftpClient> main);

}  // namespace tolvanrik
