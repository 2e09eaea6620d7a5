#include "lib/unique_fd.h"

#include <cerrno>

namespace tolvanrik {

Status UniqueFd::close() {
  const int fd = release();
  // After EINTR the descriptor is closed all the same on Linux.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return AppError::io_errno(errno);
  return ok_status();
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok_status();
}

}  // namespace tolvanrik
