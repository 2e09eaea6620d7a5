// A local file of a transfer: a descriptor released by its destructor, with
// every failure as an I/O error value. Callers run these on the blocking pool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <optional>

#include <asio.hpp>

#include "lib/result.h"
#include "lib/runtime.h"
#include "lib/unique_fd.h"

namespace tolvanrik {

class LocalFile {
 public:
  static Result<LocalFile> open_for_reading(const std::filesystem::path& path);
  // Refuses a pipe, socket or device without waiting on it.
  static Result<LocalFile> open_regular_for_reading(const std::filesystem::path& path);
  // Always a new file: fails with EEXIST when anything (also a dangling
  // link) is there already.
  static Result<LocalFile> create_new(const std::filesystem::path& path);

  LocalFile(LocalFile&&) noexcept = default;
  LocalFile& operator=(LocalFile&&) noexcept = default;

  // Up to `max` bytes; an empty text at the end of the file.
  Result<std::string> read(std::size_t max);
  Status write_all(std::string_view bytes);
  // Reports what the system says when the last writes are taken.
  Status close();
  // A second descriptor of the same open file: it keeps the file's lock
  // after close() until it is dropped.
  UniqueFd lock_holder() const;

 private:
  explicit LocalFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Whether an error is the system's "exists" answer to an exclusive create.
bool already_exists(const AppError& error);

// A new file of its own beside `path`, under a temporary name, which it
// answers. The file is locked while any descriptor of it is open, so that
// the sweep of another transfer or instance leaves it alone.
Result<std::pair<std::filesystem::path, LocalFile>> create_temporary_beside(
    const std::filesystem::path& path);
// Removes the temporary files in `folder` that transfers cut short left (the
// core killed): this user's own, and none that a running transfer holds.
void sweep_stale_local_temporaries(const std::filesystem::path& folder);
// Moves `from` to `to` unless something is at `to` (EEXIST then, also for a
// dangling link); never replaces.
Status place_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs `work` on the blocking pool; its result need not be default-constructible.
template <typename Function>
auto on_blocking_pool(Runtime& runtime, Function work) -> asio::awaitable<decltype(work())> {
  using Value = decltype(work());
  auto outcome = co_await runtime.run_blocking(
      [work = std::move(work)]() mutable { return std::optional<Value>(work()); });
  co_return std::move(*outcome);
}

}  // namespace tolvanrik
