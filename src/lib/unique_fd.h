// A file descriptor closed by its destructor: the one owner of descriptors
// in the core.
#pragma once

#include <unistd.h>

#include <string_view>
#include <utility>

#include "lib/result.h"

namespace tolvanrik {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now, so that a failing close is reported (it can carry a delayed
  // write error). The descriptor is gone either way.
  Status close();

 private:
  int fd_ = -1;
};

// Writes every byte, resuming after short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

}  // namespace tolvanrik
