// Download: a remote file or folder into a local folder, under a free name.
#include "lib/jobs.h"
#include "lib/result.h"
#include "lib/runtime.h"
#include "ssh/connection.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_file.h"
#include "ssh/transfer_local_file.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfers.h"

namespace tolvanrik {

namespace {

namespace fs = std::filesystem;

struct DownloadFile {
  std::string remote_path;
  fs::path local_path;
  std::uint64_t size = 0;
};

bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

Status create_folders(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return AppError::io(error);
  return ok_status();
}

// Links inside the folder are not followed; the listing reports them as links.
asio::awaitable<Status> walk_remote_for_download(SftpClient& session, const std::string& remote_folder,
                                                 const fs::path& local_folder,
                                                 std::vector<DownloadFile>& plan) {
  CO_TRY(auto entries, co_await session.list_directory(remote_folder));
  for (const auto& entry : entries) {
    if (!usable_remote_name(entry.name)) continue;
    const std::string remote_child = child_path(remote_folder, entry.name);
    const fs::path local_child = local_folder / entry.name;
    if (entry.attributes.is_directory()) {
      CO_TRY_STATUS(create_folders(local_child));
      CO_TRY_STATUS(co_await walk_remote_for_download(session, remote_child, local_child, plan));
    } else if (entry.attributes.is_regular()) {
      plan.push_back({remote_child, local_child, entry.attributes.size.value_or(0)});
    }
  }
  co_return ok_status();
}

asio::awaitable<Status> download_file(Runtime& runtime, const std::shared_ptr<SftpClient>& session,
                                      const DownloadFile& file, Job& job, ProgressTracker& tracker) {
  CO_TRY_STATUS(create_folders(file.local_path.parent_path()));
  CO_TRY(auto handle, co_await session->open(file.remote_path, sftp::kOpenRead));
  RemoteFileReader remote(session, std::move(handle));
  CO_TRY(auto local, co_await on_blocking_pool(runtime, [&] { return LocalFile::create(file.local_path); }));
  while (true) {
    if (job.cancelled()) {
      (void)local.close();
      std::error_code ignored;
      fs::remove(file.local_path, ignored);
      co_return cancelled_error();
    }
    auto chunk = co_await remote.read(kTransferChunk);
    if (!chunk) co_return as_io_error(std::move(chunk).error());
    if (chunk->empty()) break;
    CO_TRY_STATUS(co_await on_blocking_pool(runtime, [&] { return local.write_all(*chunk); }));
    tracker.report(chunk->size(), file.remote_path);
  }
  CO_TRY_STATUS(co_await on_blocking_pool(runtime, [&] { return local.close(); }));
  co_return ok_status();
}

}  // namespace

std::string download_local_name(const std::string& remote_path) {
  std::string_view path = remote_path;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!usable_remote_name(name)) return "download";
  return std::string(name);
}

fs::path free_local_path(const fs::path& wanted) {
  if (!exists_following_links(wanted)) return wanted;
  const std::string name = wanted.filename().native();
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  for (std::uint64_t n = 1;; ++n) {
    fs::path candidate = wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists_following_links(candidate)) return candidate;
  }
}

asio::awaitable<Result<fs::path>> download(AppState& app, const std::string& conn_id,
                                           const std::string& remote_path, const std::string& local_dir,
                                           TransferRequest request) {
  CO_TRY(auto connection, get_connection(app.ssh, conn_id));
  CO_TRY(auto session, co_await open_sftp(std::move(connection)));
  JobScope scope(app.ssh, request.job_id);

  const fs::path destination = free_local_path(fs::path(local_dir) / download_local_name(remote_path));
  CO_TRY(auto attributes, co_await session->stat(remote_path));
  std::vector<DownloadFile> plan;
  if (attributes.is_directory()) {
    CO_TRY_STATUS(co_await walk_remote_for_download(*session, remote_path, destination, plan));
    CO_TRY_STATUS(create_folders(destination));
  } else {
    plan.push_back({remote_path, destination, attributes.size.value_or(0)});
  }

  std::uint64_t total = 0;
  for (const auto& file : plan) total += file.size;
  ProgressTracker tracker(request.on_progress, total);
  for (const auto& file : plan)
    CO_TRY_STATUS(co_await download_file(*app.runtime, session, file, scope.job(), tracker));
  tracker.finish();
  co_return destination;
}

}  // namespace tolvanrik
