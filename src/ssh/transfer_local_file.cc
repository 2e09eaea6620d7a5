#include "ssh/transfer_local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvanrik {

Result<LocalFile> LocalFile::open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError::io_errno(errno);
  return LocalFile(fd);
}

Result<LocalFile> LocalFile::create_new(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return AppError::io_errno(errno);
  return LocalFile(fd);
}

LocalFile& LocalFile::operator=(LocalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LocalFile::~LocalFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> LocalFile::read(std::size_t max) {
  std::string buffer(max, '\0');
  std::size_t filled = 0;
  // A short read is not the end; only 0 is.
  while (filled < max) {
    const ssize_t got = ::read(fd_, buffer.data() + filled, max - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  buffer.resize(filled);
  return buffer;
}

Status LocalFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return AppError::io_errno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return ok_status();
}

bool already_exists(const AppError& error) {
  return error.kind() == AppError::Kind::Io && error.os_error() == EEXIST;
}

Status LocalFile::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return AppError::io_errno(errno);
  return ok_status();
}

}  // namespace tolvanrik
