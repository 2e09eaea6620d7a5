#include "ssh/sftp_single_file.h"

#include "lib/bridge.h"
#include "lib/result.h"
#include "ssh/sftp_file.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfer_remote_target.h"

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
  // Opened, a pipe would hold the whole file session until it times out.
  if (attributes.file_type() && !attributes.is_regular()) co_return not_regular_file(path);
  CO_TRY(auto handle, co_await session->open(path, sftp::kOpenRead));
  ReadResult result;
  result.size = attributes.size.value_or(0);
  {
    // Closed on leaving, without waiting for the answer. Asked for no more
    // than the size stat gave, and once past it for the end; a file that
    // reports no size (/proc) is read on until its end.
    RemoteFileReader reader(session, std::move(handle), max_bytes, attributes.size);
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
  co_return co_await replace_remote_file(std::move(session), std::move(path), bytes);
}

}  // namespace tolvanrik
