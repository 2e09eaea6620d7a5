// Whole-file access to one remote file: the beginning of it up to a limit,
// or its whole content replaced.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "lib/bridge.h"
#include "lib/result.h"
#include "lib/text.h"
#include "ssh/sftp_client.h"

namespace tolvanrik {

inline constexpr std::uint64_t kDefaultReadLimit = 5242880;

struct ReadResult {
  std::string data;        // the bytes read, not yet encoded
  std::uint64_t size = 0;  // as the server reported it before the read
  bool truncated = false;
};
Json to_json(const ReadResult& result);

// Refuses anything but a regular file (a link is followed).
asio::awaitable<Result<ReadResult>> read_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                                     std::uint64_t max_bytes);
// Writes every byte beside the file and renames the result over it
// (replace_remote_file): a failure leaves the old content as it was.
asio::awaitable<Status> write_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                          std::string bytes);

}  // namespace tolvanrik
