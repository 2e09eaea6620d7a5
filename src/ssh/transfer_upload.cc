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
#include "ssh/transfer_cancel.h"
#include "ssh/transfer_local_file.h"
#include "ssh/transfer_pipeline.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfer_remote_target.h"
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

// Follows links: a link to a folder is uploaded as that folder. Names go
// to the server byte for byte, so that two local names never become one.
// Pipes, sockets and devices are left out and named at the end: read, they
// would never end.
Status walk_local_for_upload(const fs::path& local_path, const std::string& remote_path, UploadPlan& plan,
                             SkippedNames& skipped, Job& job) {
  if (job.cancelled()) return cancelled_error();
  struct stat metadata {};
  if (::stat(local_path.c_str(), &metadata) != 0) return AppError::io_errno(errno);
  if (S_ISREG(metadata.st_mode)) {
    plan.files.push_back({local_path, remote_path, static_cast<std::uint64_t>(metadata.st_size)});
    return ok_status();
  }
  if (!S_ISDIR(metadata.st_mode)) {
    skipped.skip_special(local_path.native());
    return ok_status();
  }
  plan.directories.push_back(remote_path);
  std::error_code error;
  fs::directory_iterator entries(local_path, error);
  if (error) return AppError::io(error);
  for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
    const fs::path child = entries->path();
    TRY_STATUS(
        walk_local_for_upload(child, child_path(remote_path, child.filename().native()), plan, skipped, job));
  }
  if (error) return AppError::io(error);
  return ok_status();
}

// A file larger than one chunk, written through its own handle beside its
// target; `first` is its first chunk, already read. Answers the bytes written.
asio::awaitable<Result<std::uint64_t>> upload_file(Runtime& runtime,
                                                   const std::shared_ptr<SftpClient>& session,
                                                   const UploadFile& file, std::string handle,
                                                   LocalFile& local, std::string first, Job& job,
                                                   ProgressTracker& tracker) {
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
  co_return remote.offset();
}

// A large file over several sessions: stripe j goes out on lane j mod n.
asio::awaitable<Result<std::uint64_t>> upload_striped(Runtime& runtime,
                                                      const std::vector<std::shared_ptr<SftpClient>>& lanes,
                                                      const UploadFile& file, const std::string& written_path,
                                                      std::string first_handle, LocalFile& local,
                                                      std::string first, Job& job, ProgressTracker& tracker) {
  // The first lane made the file; the others only join it.
  CO_TRY(auto handles,
         co_await open_on_lanes(lanes, written_path, std::move(first_handle), sftp::kOpenWrite));
  std::vector<std::unique_ptr<RemoteFileWriter>> writers;
  for (std::size_t i = 0; i < lanes.size(); ++i)
    writers.push_back(std::make_unique<RemoteFileWriter>(lanes[i], std::move(handles[i])));
  std::string chunk = std::move(first);
  std::uint64_t size = 0;
  for (std::uint64_t stripe = 0;; ++stripe) {
    auto written = co_await writers[stripe % writers.size()]->write_at(stripe * kTransferChunk, chunk);
    if (!written) co_return as_io_error(std::move(written).error());
    size = stripe * kTransferChunk + chunk.size();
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
  if (!outcome) co_return std::move(outcome).error();
  co_return size;
}

// A file of more than one chunk: written beside its target, renamed over
// it once whole; a failure or a cancel leaves the target as it was.
asio::awaitable<Status> upload_large(Runtime& runtime, const std::shared_ptr<Connection>& connection,
                                     const std::shared_ptr<SftpClient>& session,
                                     std::vector<std::shared_ptr<SftpClient>>& lanes, const UploadFile& file,
                                     LocalFile& local, std::string first, Job& job,
                                     ProgressTracker& tracker) {
  CO_TRY(auto target, co_await prepare_remote_target(*session, file.remote_path));
  if (file.size >= kLaneFileSize && lanes.empty()) {
    CO_TRY(lanes, co_await unless_cancelled(job, lanes_for_file(connection, session)));
  }
  const bool striped = file.size >= kLaneFileSize;
  SftpClient& opener = striped ? *lanes.front() : *session;
  CO_TRY(auto handle, co_await open_remote_target(opener, target));
  const std::string written_path = target.temporary;
  // Not a conditional expression: g++ 12 mishandles co_await inside one.
  Result<std::uint64_t> moved = std::uint64_t{0};
  if (striped) {
    moved = co_await upload_striped(runtime, lanes, file, written_path, std::move(handle), local,
                                    std::move(first), job, tracker);
  } else {
    moved = co_await upload_file(runtime, session, file, std::move(handle), local, std::move(first), job,
                                 tracker);
  }
  if (!moved) {
    AppError error = co_await explain_write_failure(*session, target, std::move(moved).error());
    co_await abandon_remote_target(*session, target);
    co_return error;
  }
  co_return co_await complete_remote_target(*session, target, std::nullopt);
}

constexpr std::size_t kLocalReadBatch = 32;

// The local file opened and its first chunk read, in one trip to the pool.
struct OpenedLocal {
  LocalFile file;
  std::string first;
};
Result<OpenedLocal> open_local(const fs::path& path) {
  TRY(auto file, LocalFile::open_regular_for_reading(path));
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
    if (job.cancelled() || !small.failure()) break;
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
    Status moved = co_await upload_large(runtime, connection, session, lanes, file, opened->file,
                                         std::move(opened->first), job, tracker);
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

namespace {

// The upload's work, owning what it uses (see unless_cancelled).
asio::awaitable<Status> upload_owned(Runtime& runtime, std::shared_ptr<Connection> connection,
                                     std::string local_path, std::string remote_dir, TransferRequest request,
                                     std::shared_ptr<Job> owned_job) {
  Job& job = *owned_job;
  CO_TRY(auto session, co_await open_sftp(connection));

  auto name = upload_root_name(local_path);
  if (!name) co_return AppError::msg("Invalid local path");
  UploadPlan plan;
  SkippedNames skipped;
  CO_TRY_STATUS(walk_local_for_upload(local_path, child_path(remote_dir, *name), plan, skipped, job));
  // A lone pipe or device is refused, not reported as done.
  if (plan.files.empty() && plan.directories.empty()) co_return not_regular_file(local_path);

  std::uint64_t total = 0;
  for (const auto& file : plan.files) total += file.size;
  ProgressTracker tracker(request.on_progress, total);
  co_await sweep_stale_temporaries(*session, remote_dir);

  for (const auto& directory : plan.directories) {
    if (job.cancelled()) co_return cancelled_error();
    // Whatever is there already is kept.
    if (co_await session->stat(directory)) continue;
    CO_TRY_STATUS(co_await session->mkdir(directory));
  }
  CO_TRY_STATUS(co_await upload_files(runtime, connection, session, plan.files, job, tracker));
  CO_TRY_STATUS(skipped.outcome());
  tracker.finish();
  co_return ok_status();
}

}  // namespace

asio::awaitable<Status> upload(Runtime& runtime, SshState& ssh, const std::string& conn_id,
                               const std::string& local_path, const std::string& remote_dir,
                               TransferRequest request) {
  const std::string job_id = request.job_id;
  // Named before the co_await (see connect.cc: GCC 12 and temporary lambdas).
  auto make_work = [&](std::shared_ptr<Connection> connection, std::shared_ptr<Job> job) {
    return upload_owned(runtime, std::move(connection), local_path, remote_dir, std::move(request),
                        std::move(job));
  };
  co_return co_await transfer_job<Unit>(ssh, job_id, conn_id, std::move(make_work));
}

}  // namespace tolvanrik
