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

asio::awaitable<Result<ReadResult>> read_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                                     std::uint64_t max_bytes);
// Cuts the file to length 0, writes every byte, waits for every answer.
asio::awaitable<Status> write_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                          std::string bytes);

}  // namespace tolvanrik
