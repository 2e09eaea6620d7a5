// Upload: a local file or folder into a folder on a server.
#include <sys/stat.h>

#include <deque>
#include "lib/jobs.h"
#include "lib/result.h"
#include "lib/runtime.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_file.h"
#include "ssh/sftp_session.h"
#include "ssh/transfer_local_file.h"
#include "ssh/transfer_pipeline.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfers.h"

namespace tolvanrik {

namespace {

namespace fs = std::filesystem;

struct UploadFile {
  fs::path local_path;
  std::string remote_path;
  std::uint64_t size = 0;
};

struct UploadPlan {
  std::vector<std::string> directories;
  std::vector<UploadFile> files;
};

// Follows links: a link to a folder is uploaded as that folder.
Status walk_local_for_upload(const fs::path& local_path, const std::string& remote_path, UploadPlan& plan) {
  struct stat metadata {};
  if (::stat(local_path.c_str(), &metadata) != 0) return AppError::io_errno(errno);
  if (!S_ISDIR(metadata.st_mode)) {
    plan.files.push_back({local_path, remote_path, static_cast<std::uint64_t>(metadata.st_size)});
    return ok_status();
  }
  plan.directories.push_back(remote_path);
  std::error_code error;
  fs::directory_iterator entries(local_path, error);
  if (error) return AppError::io(error);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::path child = entries->path();
    TRY_STATUS(
        walk_local_for_upload(child, child_path(remote_path, utf8_lossy(child.filename().native())), plan));
  }
  if (error) return AppError::io(error);
  return ok_status();
}

// A file larger than one chunk, written through its own handle; `first` is
// its first chunk, already read.
asio::awaitable<Status> upload_file(Runtime& runtime, const std::shared_ptr<SftpClient>& session,
                                    const UploadFile& file, LocalFile& local, std::string first, Job& job,
                                    ProgressTracker& tracker) {
  CO_TRY(auto handle, co_await session->open(file.remote_path,
                                             sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate));
  // Written bytes stay on a cancel: the writes already sent still land.
  RemoteFileWriter remote(session, std::move(handle));
  std::string chunk = std::move(first);
  while (true) {
    auto written = co_await remote.write(chunk);
    if (!written) co_return as_io_error(std::move(written).error());
    tracker.report(chunk.size(), file.remote_path);
    if (job.cancelled()) co_return cancelled_error();
    CO_TRY(chunk, co_await on_blocking_pool(runtime, [&] { return local.read(kTransferChunk); }));
    if (chunk.empty()) break;
  }
  auto closed = co_await remote.finish();
  if (!closed) co_return as_io_error(std::move(closed).error());
  co_return ok_status();
}

// A large file over several sessions: stripe j goes out on lane j mod n.
asio::awaitable<Status> upload_striped(Runtime& runtime,
                                       const std::vector<std::shared_ptr<SftpClient>>& lanes,
                                       const UploadFile& file, LocalFile& local, std::string first, Job& job,
                                       ProgressTracker& tracker) {
  // The first open cuts the file; the others only join it.
  CO_TRY(auto handles, co_await open_on_lanes(lanes, file.remote_path,
                                              sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate,
                                              sftp::kOpenWrite));
  // Written bytes stay on a cancel: the writes already sent still land.
  std::vector<std::unique_ptr<RemoteFileWriter>> writers;
  for (std::size_t i = 0; i < lanes.size(); ++i)
    writers.push_back(std::make_unique<RemoteFileWriter>(lanes[i], std::move(handles[i])));
  std::string chunk = std::move(first);
  for (std::uint64_t stripe = 0;; ++stripe) {
    auto written = co_await writers[stripe % writers.size()]->write_at(stripe * kTransferChunk, chunk);
    if (!written) co_return as_io_error(std::move(written).error());
    tracker.report(chunk.size(), file.remote_path);
    if (job.cancelled()) co_return cancelled_error();
    CO_TRY(chunk, co_await on_blocking_pool(runtime, [&] { return local.read(kTransferChunk); }));
    if (chunk.empty()) break;
  }
  Status outcome = ok_status();
  for (auto& writer : writers) {
    auto closed = co_await writer->finish();
    if (!closed && outcome) outcome = as_io_error(std::move(closed).error());
  }
  co_return outcome;
}

constexpr std::size_t kLocalReadBatch = 32;

// The local file opened and its first chunk read, in one trip to the pool.
struct OpenedLocal {
  LocalFile file;
  std::string first;
};
Result<OpenedLocal> open_local(const fs::path& path) {
  TRY(auto file, LocalFile::open_for_reading(path));
  TRY(auto first, file.read(kTransferChunk));
  return OpenedLocal{std::move(file), std::move(first)};
}

// Small files go out without waiting for each one's answers; larger ones
// through their own handle, one after the other.
asio::awaitable<Status> upload_files(Runtime& runtime, const std::shared_ptr<Connection>& connection,
                                     const std::shared_ptr<SftpClient>& session,
                                     const std::vector<UploadFile>& files, Job& job,
                                     ProgressTracker& tracker) {
  SmallFileWrites small(co_await asio::this_coro::executor, session);
  std::vector<std::shared_ptr<SftpClient>> lanes;
  // Small local files are read a batch at a time, in one trip to the pool.
  std::deque<Result<OpenedLocal>> read_ahead;
  for (std::size_t index = 0; index < files.size(); ++index) {
    const UploadFile& file = files[index];
    if (job.cancelled()) break;
    if (!small.failure()) break;
    if (read_ahead.empty()) {
      std::size_t end = index + 1;
      while (end < files.size() && end - index < kLocalReadBatch && files[end].size < kTransferChunk &&
             file.size < kTransferChunk)
        ++end;
      read_ahead = co_await on_blocking_pool(runtime, [&] {
        std::deque<Result<OpenedLocal>> batch;
        for (std::size_t i = index; i < end; ++i) batch.push_back(open_local(files[i].local_path));
        return batch;
      });
    }
    auto opened = std::move(read_ahead.front());
    read_ahead.pop_front();
    if (!opened) {
      (void)co_await small.finish();
      co_return std::move(opened).error();
    }
    if (opened->first.size() < kTransferChunk) {
      const std::size_t size = opened->first.size();
      co_await small.put(file.remote_path, std::move(opened->first), {});
      if (size) tracker.report(size, file.remote_path);
      continue;
    }
    Status moved = ok_status();
    if (file.size >= kLaneFileSize) {
      if (lanes.empty()) lanes = co_await open_sftp_lanes(connection, session);
      moved =
          co_await upload_striped(runtime, lanes, file, opened->file, std::move(opened->first), job, tracker);
    } else {
      moved =
          co_await upload_file(runtime, session, file, opened->file, std::move(opened->first), job, tracker);
    }
    if (!moved) {
      (void)co_await small.finish();
      co_return moved;
    }
  }
  CO_TRY_STATUS(co_await small.finish());
  if (job.cancelled()) co_return cancelled_error();
  co_return ok_status();
}

}  // namespace

std::optional<std::string> upload_root_name(const std::string& local_path) {
  std::string path = local_path;
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/."))) path.pop_back();
  const std::string name = fs::path(path).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

asio::awaitable<Status> upload(Runtime& runtime, SshState& ssh, const std::string& conn_id,
                               const std::string& local_path, const std::string& remote_dir,
                               TransferRequest request) {
  CO_TRY(auto connection, get_connection(ssh, conn_id));
  CO_TRY(auto session, co_await open_sftp(connection));
  JobScope scope(ssh, request.job_id);

  auto name = upload_root_name(local_path);
  if (!name) co_return AppError::msg("Invalid local path");
  UploadPlan plan;
  CO_TRY_STATUS(walk_local_for_upload(local_path, child_path(remote_dir, utf8_lossy(*name)), plan));

  std::uint64_t total = 0;
  for (const auto& file : plan.files) total += file.size;
  ProgressTracker tracker(request.on_progress, total);

  for (const auto& directory : plan.directories) {
    // Whatever is there already is kept.
    if (co_await session->stat(directory)) continue;
    CO_TRY_STATUS(co_await session->mkdir(directory));
  }
  CO_TRY_STATUS(co_await upload_files(runtime, connection, session, plan.files, scope.job(), tracker));
  tracker.finish();
  co_return ok_status();
}

}  // namespace tolvanrik
