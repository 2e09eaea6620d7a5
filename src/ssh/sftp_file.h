// One open remote file, read front to back or written front to back with
// several requests in flight, so that throughput does not fall with latency.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/sftp_client.h"

namespace tolvanrik {

// Bytes asked for but not yet answered, per file.
inline constexpr std::uint64_t kReadAheadBytes = 2 << 20;
inline constexpr std::uint64_t kWriteBehindBytes = 2 << 20;

// Keeps READ requests running ahead of the caller. `limit` caps the bytes
// ever asked for. With the size the file is expected to have, the requests
// stop there, plus one beyond it that finds the end, so a small file costs a
// single round trip. The handle is closed without waiting unless close() was
// awaited.
class RemoteFileReader {
 public:
  RemoteFileReader(std::shared_ptr<SftpClient> client, std::string handle,
                   std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                   std::optional<std::uint64_t> expected_size = std::nullopt);
  ~RemoteFileReader();
  RemoteFileReader(const RemoteFileReader&) = delete;
  RemoteFileReader& operator=(const RemoteFileReader&) = delete;

  // Reads only stripe `index` of every `count` stripes of `size` bytes, for
  // one of several sessions that share a file; read(size) then answers one
  // stripe after the other.
  void read_stripes(std::uint64_t size, std::uint64_t count, std::uint64_t index);
  // Up to `max` bytes in file order; empty at the end of the file.
  asio::awaitable<Result<std::string>> read(std::size_t max);
  asio::awaitable<Status> close();

 private:
  struct InFlight {
    std::shared_ptr<SftpClient::PendingReply> pending;
    std::uint64_t offset;
    std::uint32_t length;
  };
  asio::awaitable<Status> fill();

  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  std::uint64_t limit_;
  std::optional<std::uint64_t> expected_size_;
  std::uint64_t stripe_size_ = 0, stripe_count_ = 1, stripe_index_ = 0;
  std::uint64_t next_offset_ = 0;
  std::deque<InFlight> in_flight_;
  std::string carry_;
  bool at_end_ = false;
  bool closed_ = false;
};

// Sends WRITE requests without waiting for each answer; the answers are
// collected behind them. A failed answer fails the next write or finish().
class RemoteFileWriter {
 public:
  RemoteFileWriter(std::shared_ptr<SftpClient> client, std::string handle);
  ~RemoteFileWriter();
  RemoteFileWriter(const RemoteFileWriter&) = delete;
  RemoteFileWriter& operator=(const RemoteFileWriter&) = delete;

  // Split into requests under the server's limits.
  asio::awaitable<Status> write(std::string_view data);
  // The same at `offset`; later writes go on from its end.
  asio::awaitable<Status> write_at(std::uint64_t offset, std::string_view data);
  // Waits for every write, then closes the handle and waits for that.
  asio::awaitable<Status> finish();
  // Where the next write would go: the end of what was written so far.
  std::uint64_t offset() const { return offset_; }

 private:
  asio::awaitable<Status> collect_one();

  std::shared_ptr<SftpClient> client_;
  std::string handle_;
  std::uint64_t offset_ = 0;
  std::deque<std::pair<std::shared_ptr<SftpClient::PendingReply>, std::size_t>> in_flight_;
  std::uint64_t in_flight_bytes_ = 0;
  bool closed_ = false;
};

}  // namespace tolvanrik
