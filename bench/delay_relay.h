// A TCP relay on loopback that holds every byte for a set time in each
// direction, with no bandwidth limit of its own: what is in flight is decided
// by the windows of the two peers alone, as on a long link. For benchmarks on
// kernels without netem.
//
//   DelayRelay relay(sshd_port, std::chrono::milliseconds(25));
//   connect to 127.0.0.1:relay.port()
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvanrik::bench {

class DelayRelay {
 public:
  DelayRelay(std::uint16_t target_port, std::chrono::milliseconds delay)
      : target_port_(target_port), delay_(delay) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0)
      throw std::runtime_error("relay: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  // One direction: a reader that stamps what arrives, a writer that sends it
  // once its time has come.
  struct Pipe {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }

  void accept_loop() {
    while (true) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address = loopback(target_port_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      const int on = 1;
      for (int fd : {client, server}) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      start_direction(client, server);
      start_direction(server, client);
    }
  }

  void start_direction(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    const auto delay = delay_;
    std::thread([pipe, from, delay] {
      std::string buffer(1 << 20, '\0');
      while (true) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        std::lock_guard lock(pipe->mutex);
        if (got <= 0) {
          pipe->ended = true;
          pipe->ready.notify_one();
          return;
        }
        pipe->queue.emplace_back(Clock::now() + delay, buffer.substr(0, static_cast<std::size_t>(got)));
        pipe->ready.notify_one();
      }
    }).detach();
    std::thread([pipe, from, to] {
      while (true) {
        std::unique_lock lock(pipe->mutex);
        pipe->ready.wait(lock, [&] { return pipe->ended || !pipe->queue.empty(); });
        if (pipe->queue.empty()) break;
        auto [due, bytes] = std::move(pipe->queue.front());
        pipe->queue.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(due);
        std::string_view rest = bytes;
        bool broken = false;
        while (!rest.empty()) {
          const ssize_t wrote = ::send(to, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (wrote <= 0) {
            broken = true;
            break;
          }
          rest.remove_prefix(static_cast<std::size_t>(wrote));
        }
        if (broken) break;
      }
      // The end travels on as well; the reading side closes once both ends are done.
      ::shutdown(to, SHUT_WR);
      ::shutdown(from, SHUT_RD);
    }).detach();
  }

  std::uint16_t target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvanrik::bench
