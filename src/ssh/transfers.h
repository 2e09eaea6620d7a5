// The three transfers: a local tree up to a server, a remote tree down to a
// local folder, and a remote tree from one server to another. Each walks
// its whole source first, makes the folders, then moves the files in plan
// order in chunks, with throttled progress and a cancel check before every
// chunk. The requests of the next files run ahead of the file being moved,
// and a large file goes over several sessions of its connection.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "lib/bridge.h"
#include "lib/managed_state.h"
#include "lib/result.h"

namespace tolvanrik {

struct TransferRequest {
  std::string job_id;
  std::shared_ptr<Channel> on_progress;
};

asio::awaitable<Status> upload(Runtime& runtime, SshState& ssh, const std::string& conn_id,
                               const std::string& local_path, const std::string& remote_dir,
                               TransferRequest request);
// Answers the local path written: never an existing one.
asio::awaitable<Result<std::filesystem::path>> download(Runtime& runtime, SshState& ssh,
                                                        const std::string& conn_id,
                                                        const std::string& remote_path,
                                                        const std::string& local_dir,
                                                        TransferRequest request);
// Answers the destination path of the copied item.
asio::awaitable<Result<std::string>> copy_between(SshState& ssh, const std::string& src_conn_id,
                                                  const std::string& src_path, const std::string& dst_conn_id,
                                                  const std::string& dst_dir, TransferRequest request);

// The last component of a local path, nullopt for a root or "..".
std::optional<std::string> upload_root_name(const std::string& local_path);
// The local name a download gets: "download" when the remote path has none
// that may be used locally.
std::string download_local_name(const std::string& remote_path);
// `wanted` itself for 0, else "name (n).ext".
std::filesystem::path numbered_local_path(const std::filesystem::path& wanted, std::uint64_t n);
// The first numbered path where nothing is there.
std::filesystem::path free_local_path(const std::filesystem::path& wanted);
// Joins link commands with " && " into command lines of at most `max_count`
// commands whose quoted form stays under `max_bytes`.
std::vector<std::string> link_batches(const std::vector<std::string>& commands, std::size_t max_count,
                                      std::size_t max_bytes);

}  // namespace tolvanrik
