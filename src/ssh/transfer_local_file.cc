#include "ssh/transfer_local_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ssh/transfer_progress.h"

namespace tolvanrik {

Result<LocalFile> LocalFile::open_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  return LocalFile(std::move(fd));
}

Result<LocalFile> LocalFile::open_regular_for_reading(const std::filesystem::path& path) {
  // Without O_NONBLOCK the open of a pipe waits for a writer that may never come.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return AppError::io_errno(errno);
  struct stat metadata {};
  if (::fstat(fd.get(), &metadata) != 0) return AppError::io_errno(errno);
  if (!S_ISREG(metadata.st_mode)) return not_regular_file(path.native());
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return AppError::io_errno(errno);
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

Result<std::pair<std::filesystem::path, LocalFile>> create_temporary_beside(
    const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = temporary_name_beside(path.native(), random_tag());
    auto created = LocalFile::create_new(temporary);
    if (created) return std::pair{std::move(temporary), std::move(*created)};
    if (attempt == 2 || !already_exists(created.error())) return std::move(created).error();
  }
}

Status place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  if (errno != EINVAL && errno != ENOSYS) return AppError::io_errno(errno);
  // A file system without that rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return AppError::io_errno(errno);
  ::unlink(from.c_str());
  return ok_status();
}

}  // namespace tolvanrik
