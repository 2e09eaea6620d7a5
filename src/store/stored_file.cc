/*
 * Replaces a file by writing a sibling temporary file and renaming it over the target; each step
 * returns its error at once, so the target is untouched until the new text is written, synced and
 * closed.
 */
#include "store/stored_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include "lib/unique_fd.h"

namespace tolvanrik {

namespace {

Status sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return AppError::io_errno(errno);
  }
  return ok_status();
}

}  // namespace

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  // servers.json gives servers.json.tmp; staying in the same folder keeps the rename within one
  // file system.
  return std::filesystem::path(path).replace_extension("json.tmp");
}

Status replace_stored_file(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temporary = temporary_path(path);
  {
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return AppError::io_errno(errno);
    TRY_STATUS(write_all(file.get(), text));
    TRY_STATUS(sync(file.get()));
    TRY_STATUS(file.close());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) return AppError::io_errno(errno);
  // The rename itself lives in the folder; without this a power loss may
  // bring back the old file, or none.
  std::filesystem::path folder = path.parent_path();
  UniqueFd directory(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return AppError::io_errno(errno);
  // A failure here is returned although the rename has already put the new file in place.
  return sync(directory.get());
}

}  // namespace tolvanrik
