// Moving many files without paying round trips for each one in turn: the
// opens and reads of the next remote files go out before the answers of the
// previous ones arrive, and small files are written to a server without
// waiting for each one's answers. The transfers still take and report the
// files one after the other in plan order; only the requests run ahead. At
// most kMaxOpenFiles handles are open at once on a server per transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_file.h"

namespace tolvanrik {

inline constexpr std::size_t kMaxOpenFiles = 64;
// A file at least this large moves over several sessions of its connection,
// in stripes of one chunk each taking turns, when the link is long enough
// to need them (see open_sftp_lanes).
inline constexpr std::uint64_t kLaneFileSize = 8 << 20;
// Walked bytes of the files read ahead of the one being moved.
inline constexpr std::uint64_t kPrefetchBytes = 16 << 20;
// Files read ahead of the one being moved, however small: each holds its
// first chunk and a little state until it is taken.
inline constexpr std::size_t kPrefetchFiles = 256;

// One remote file read ahead: its first chunk, and the reader for the rest
// when that chunk did not reach the end.
struct PrefetchedFile {
  std::string first;
  std::shared_ptr<RemoteFileReader> rest;
  std::shared_ptr<void> open_slot;  // the handle counts as open while held
};

class RemotePrefetch {
 public:
  struct Source {
    std::string path;
    std::uint64_t size = 0;
    // Moved another way: take() answers an empty file without opening it.
    bool skip = false;
  };
  RemotePrefetch(asio::any_io_executor executor, std::shared_ptr<SftpClient> session,
                 std::vector<Source> files, std::size_t chunk);
  // Stops: nothing more is opened, handles read ahead are closed.
  ~RemotePrefetch();
  RemotePrefetch(const RemotePrefetch&) = delete;
  RemotePrefetch& operator=(const RemotePrefetch&) = delete;

  // The files in order, each once: 0, 1, 2, ... An open fails as Sftp, a read as Io.
  asio::awaitable<Result<PrefetchedFile>> take(std::size_t index);
  // How many files have been started so far: at most kPrefetchFiles beyond the last taken.
  std::size_t started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Small files written whole, each beside its target and renamed over it
// (replace_remote_file): each put starts that and goes on; their answers are
// collected behind.
class SmallFileWrites {
 public:
  struct Options {
    // Set on the file once written (copies keep modes and times).
    std::optional<sftp::FileAttributes> attributes;
  };
  SmallFileWrites(asio::any_io_executor executor, std::shared_ptr<SftpClient> session);
  ~SmallFileWrites();
  SmallFileWrites(const SmallFileWrites&) = delete;
  SmallFileWrites& operator=(const SmallFileWrites&) = delete;

  // Waits while kMaxOpenFiles files are under way.
  asio::awaitable<void> put(std::string path, std::string bytes, Options options);
  // The first failure so far; ok while none.
  Status failure() const;
  // Waits for every put; the first failure.
  asio::awaitable<Status> finish();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class Connection;
// open_sftp_lanes as a result, owning what it uses, for unless_cancelled.
asio::awaitable<Result<std::vector<std::shared_ptr<SftpClient>>>> lanes_for_file(
    std::shared_ptr<Connection> connection, std::shared_ptr<SftpClient> main);

// Opens `path` with `flags` on every lane but the first, which has opened
// it already as `first`; one handle per lane.
asio::awaitable<Result<std::vector<std::string>>> open_on_lanes(
    const std::vector<std::shared_ptr<SftpClient>>& lanes, const std::string& path, std::string first,
    std::uint32_t flags);

}  // namespace tolvanrik
