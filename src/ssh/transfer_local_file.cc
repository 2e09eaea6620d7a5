#include "ssh/transfer_local_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolvanrik {

Result<LocalFile> LocalFile::open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  return LocalFile(std::move(fd));
}

Result<LocalFile> LocalFile::create_new(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return AppError::io_errno(errno);
  return LocalFile(std::move(fd));
}

Result<std::string> LocalFile::read(std::size_t max) {
  std::string buffer(max, '\0');
  std::size_t filled = 0;
  // A short read is not the end; only 0 is.
  while (filled < max) {
    const ssize_t got = ::read(fd_.get(), buffer.data() + filled, max - filled);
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

Status LocalFile::write_all(std::string_view bytes) { return tolvanrik::write_all(fd_.get(), bytes); }

bool already_exists(const AppError& error) {
  return error.kind() == AppError::Kind::Io && error.os_error() == EEXIST;
}

Status LocalFile::close() { return fd_.close(); }

}  // namespace tolvanrik
