// What the three transfers share: the progress message and its throttle,
// the chunk size, how child paths are formed and which remote names may
// become part of a path at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_error.h"
#include "lib/bridge.h"
#include "lib/result.h"

namespace tolvanrik {

inline constexpr std::size_t kTransferChunk = 262144;
inline constexpr std::chrono::milliseconds kProgressInterval{150};

struct TransferProgress {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;
  std::string file;
  bool done = false;
};
nlohmann::ordered_json to_json(const TransferProgress& progress);

// A failed send (the page is gone) is ignored.
void send_progress(Channel& channel, const TransferProgress& progress);

class ProgressTracker {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressTracker(std::shared_ptr<Channel> channel, std::uint64_t total,
                  std::function<Clock::time_point()> now = &Clock::now);

  // After every chunk that reached its destination; sends at most once per
  // interval, the first chunk always.
  void report(std::uint64_t bytes, const std::string& file);
  // The closing message: transferred equals the walked total.
  void finish();

  std::uint64_t transferred() const { return transferred_; }

 private:
  std::shared_ptr<Channel> channel_;
  std::uint64_t total_;
  std::uint64_t transferred_ = 0;
  std::function<Clock::time_point()> now_;
  Clock::time_point last_sent_;
};

// "a" + "x" and "a/" + "x" both give "a/x"; only the last character counts.
std::string child_path(std::string_view directory, std::string_view name);

// A name a server lists that may become one path component here or on
// another server: not empty, not "." or "..", without "/" or NUL. Only those
// cannot stand in a Linux file name; a hostile server could otherwise walk a
// transfer out of its folder.
bool usable_remote_name(std::string_view name);

// The entries of listings that a walk left out for their names (or, on
// upload, for being pipes, sockets or devices). A transfer
// moves everything else and then fails naming them, so that a skipped entry
// never passes for a complete transfer.
class SkippedNames {
 public:
  // True when `name` may be used; else remembers it, except "." and "..",
  // which every listing holds.
  bool accept(std::string_view folder, std::string_view name);
  // A pipe, socket or device left out.
  void skip_special(std::string path) { special_.push_back(std::move(path)); }
  // ok when nothing was left out.
  Status outcome() const;

 private:
  std::vector<std::string> paths_, special_;
};

// The temporary name a transfer writes beside `path` before it renames
// the file into place: hidden, marked, at most 255 bytes long.
std::string temporary_name_beside(std::string_view path, std::uint32_t tag);
// A tag that two transfers at once hardly ever share.
std::uint32_t random_tag();
// Whether `name` is one temporary_name_beside makes: ".NAME.XXXXXXXX.part".
bool is_temporary_name(std::string_view name);

// What a transfer or a read answers for a named pipe, socket or device:
// opened, such a file would block the server's file session.
AppError not_regular_file(std::string_view path);

// Reads, writes and closes during a file report as I/O errors; the SFTP
// client's own text stays.
AppError as_io_error(AppError error);

}  // namespace tolvanrik
