#include "ssh/sftp_single_file.h"

#include "lib/bridge.h"
#include "lib/result.h"
#include "ssh/sftp_file.h"
#include "ssh/transfer_progress.h"

namespace tolvanrik {

Json to_json(const ReadResult& result) {
  Json object = Json::object();
  object["data"] = base64_encode(result.data);
  object["size"] = result.size;
  object["truncated"] = result.truncated;
  return object;
}

asio::awaitable<Result<ReadResult>> read_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                                     std::uint64_t max_bytes) {
  CO_TRY(auto attributes, co_await session->stat(path));
  CO_TRY(auto handle, co_await session->open(path, sftp::kOpenRead));
  ReadResult result;
  result.size = attributes.size.value_or(0);
  {
    // Closed on leaving, without waiting for the answer.
    RemoteFileReader reader(session, std::move(handle), max_bytes);
    while (result.data.size() < max_bytes) {
      const auto room =
          static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes - result.data.size(), kTransferChunk));
      auto chunk = co_await reader.read(room);
      if (!chunk) co_return as_io_error(std::move(chunk).error());
      if (chunk->empty()) break;
      result.data += *chunk;
    }
  }
  result.truncated = result.size > result.data.size();
  co_return result;
}

asio::awaitable<Status> write_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                          std::string bytes) {
  CO_TRY(auto handle,
         co_await session->open(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate));
  RemoteFileWriter writer(session, std::move(handle));
  auto written = co_await writer.write(bytes);
  if (!written) co_return as_io_error(std::move(written).error());
  auto finished = co_await writer.finish();
  if (!finished) co_return as_io_error(std::move(finished).error());
  co_return ok_status();
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return AppError::msg("Invalid data: the length is not a multiple of four");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[group + i];
      if (c == '=' && last && i >= 2) {
        values[i] = 0;
        ++padding;
        continue;
      }
      values[i] = padding ? -1 : base64_value(c);
      if (values[i] < 0)
        return AppError::msg("Invalid data: invalid symbol at offset " + std::to_string(group + i));
    }
    const std::uint32_t triple = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    // Canonical: the bits that padding leaves out must be zero.
    if ((padding == 1 && (values[2] & 0x3)) || (padding == 2 && (values[1] & 0xF)))
      return AppError::msg("Invalid data: invalid last symbol at offset " +
                           std::to_string(group + 3 - padding));
    bytes += static_cast<char>(triple >> 16);
    if (padding < 2) bytes += static_cast<char>((triple >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(triple & 0xFF);
  }
  return bytes;
}

}  // namespace tolvanrik
