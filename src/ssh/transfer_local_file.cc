/*
 * Opens, reads, writes and places the local files of a transfer with plain POSIX calls. A new file
 * is created and locked under a temporary name, filled, then moved to its final name without
 * replacing anything. The flock lock ties this to the sweep, which deletes a temporary file only
 * when it can take that lock itself. Both sides check after locking that the name still leads to
 * the locked file, because either may act between the other's steps.
 */
#include "ssh/transfer_local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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
  // Checked on the open descriptor, not the path, so the file tested is the one later read even if
  // the path changes meanwhile.
  if (!S_ISREG(metadata.st_mode)) return not_regular_file(path.native());
  // F_SETFL sets the flags as a whole, so the current ones are read first and only O_NONBLOCK is
  // cleared.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return AppError::io_errno(errno);
  return LocalFile(std::move(fd));
}

Result<LocalFile> LocalFile::create_new(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return AppError::io_errno(errno);
  return LocalFile(std::move(fd));
}

// A result shorter than `max` means the end of the file: with max 10 and 4 bytes left, the reads
// give 4, then 0, and the buffer shrinks to 4.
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

// A flock lock belongs to the open file description, which duplicated descriptors share, so it
// lasts until the last of them is closed.
UniqueFd LocalFile::lock_holder() const { return UniqueFd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0)); }

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// Whether `fd` is still the file named `name` in `folder`.
bool still_named(int folder, const char* name, int fd) {
  struct stat opened {
  }, named{};
  return ::fstat(fd, &opened) == 0 && ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(opened, named);
}

}  // namespace

Result<std::pair<std::filesystem::path, LocalFile>> create_temporary_beside(
    const std::filesystem::path& path) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temporary = temporary_name_beside(path.native(), random_tag());
    auto created = LocalFile::create_new(temporary);
    if (!created) {
      // A name clash draws a new random name; a clash on the third attempt, or any other error at
      // once, is returned.
      if (attempt == 2 || !already_exists(created.error())) return std::move(created).error();
      continue;
    }
    const int fd = created->lock_holder().release();
    if (fd < 0) return AppError::io_errno(errno);
    UniqueFd lock(fd);
    // Waits while a sweep holds the lock. Dropping `lock` on return does not unlock, as `created`
    // still has the same open file.
    if (::flock(lock.get(), LOCK_EX) != 0) return AppError::io_errno(errno);
    // A sweep that came between the create and the lock took the name.
    if (still_named(AT_FDCWD, temporary.c_str(), lock.get()))
      return std::pair{std::move(temporary), std::move(*created)};
  }
}

void sweep_stale_local_temporaries(const std::filesystem::path& folder_path) {
  UniqueFd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  // closedir also closes the descriptor under the listing, so it gets a duplicate and `folder`
  // stays open for openat and unlinkat.
  DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing))
    if (is_temporary_name(entry->d_name)) names.emplace_back(entry->d_name);
  ::closedir(listing);
  for (const std::string& name : names) {
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) continue;
    struct stat found {};
    // Only plain files of this user that no open transfer holds, and only
    // while the name is still the file that was locked.
    if (::fstat(file.get(), &found) != 0 || !S_ISREG(found.st_mode) || found.st_uid != ::geteuid() ||
        ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(folder.get(), name.c_str(), file.get()))
      continue;
    ::unlinkat(folder.get(), name.c_str(), 0);
  }
}

Status place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok_status();
  // Any other error, such as EEXIST for a taken name, is the answer itself and must not reach the
  // fallback.
  if (errno != EINVAL && errno != ENOSYS) return AppError::io_errno(errno);
  // A file system without that rename: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return AppError::io_errno(errno);
  ::unlink(from.c_str());
  return ok_status();
}

}  // namespace tolvanrik
