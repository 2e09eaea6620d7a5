#include "ssh/socket_read_ahead.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

// The real functions, as the linker's --wrap names them.
extern "C" ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
extern "C" int __real_poll(struct pollfd* fds, nfds_t count, int timeout);

namespace tolvanrik {
namespace {

constexpr std::size_t kReadSize = 256 << 10;
// Polls answered from the buffer in a row before one goes to the kernel
// anyway, for the other descriptors (a wake-up) and for writability, which
// libssh waits for before it sends a second packet in a row.
constexpr unsigned kAnsweredInARow = 8;

struct ThreadSocket {
  int fd = -1;
  std::unique_ptr<char[]> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  unsigned answered = 0;

  bool holds_data() const { return begin != end; }
};

thread_local ThreadSocket this_thread_socket;

}  // namespace

SocketReadAhead::SocketReadAhead(int socket) {
  ThreadSocket& attached = this_thread_socket;
  attached.fd = socket;
  attached.buffer = std::make_unique<char[]>(kReadSize);
  attached.begin = attached.end = 0;
}

SocketReadAhead::~SocketReadAhead() {
  ThreadSocket& attached = this_thread_socket;
  attached.fd = -1;
  attached.buffer.reset();
  attached.begin = attached.end = 0;
}

}  // namespace tolvanrik

using tolvanrik::this_thread_socket;

extern "C" ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
  auto& attached = this_thread_socket;
  if (fd < 0 || fd != attached.fd || flags != 0 || length == 0) return __real_recv(fd, buffer, length, flags);
  if (!attached.holds_data()) {
    const ssize_t got = __real_recv(fd, attached.buffer.get(), tolvanrik::kReadSize, 0);
    if (got <= 0) return got;
    attached.begin = 0;
    attached.end = static_cast<std::size_t>(got);
  }
  const std::size_t given = std::min(length, attached.end - attached.begin);
  std::memcpy(buffer, attached.buffer.get() + attached.begin, given);
  attached.begin += given;
  return static_cast<ssize_t>(given);
}

extern "C" int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout) {
  auto& attached = this_thread_socket;
  if (attached.fd < 0 || !attached.holds_data()) return __real_poll(fds, count, timeout);
  struct pollfd* socket = nullptr;
  for (nfds_t i = 0; i < count; ++i)
    if (fds[i].fd == attached.fd && (fds[i].events & POLLIN)) socket = &fds[i];
  if (!socket) return __real_poll(fds, count, timeout);
  // The kernel has nothing to say about what is already in the buffer.
  if (++attached.answered % tolvanrik::kAnsweredInARow == 0) {
    int ready = __real_poll(fds, count, 0);
    if (ready < 0) return ready;
    if (!socket->revents) ++ready;
    // An error or hang-up on the socket waits until what came before it has
    // been read: libssh would close the socket on it first.
    socket->revents = POLLIN | (socket->revents & POLLOUT);
    return ready;
  }
  for (nfds_t i = 0; i < count; ++i) fds[i].revents = 0;
  socket->revents = POLLIN;
  return 1;
}
