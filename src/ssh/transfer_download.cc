// Download: a remote file or folder into a local folder, under a free name.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/jobs.h"
#include "lib/result.h"
#include "lib/runtime.h"
#include "ssh/connection.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_file.h"
#include "ssh/sftp_session.h"
#include "ssh/transfer_cancel.h"
#include "ssh/transfer_local_file.h"
#include "ssh/transfer_pipeline.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfers.h"

namespace tolvanrik {

namespace {

namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

struct DownloadFile {
  std::string remote_path;
  fs::path local_path;
  std::uint64_t size = 0;
  // The local path is only the wanted one: the file takes the first free
  // name at the moment it is created.
  bool under_free_name = false;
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
                                                 std::vector<DownloadFile>& plan, SkippedNames& skipped,
                                                 Job& job) {
  if (job.cancelled()) co_return cancelled_error();
  CO_TRY(auto entries, co_await session.list_directory(remote_folder));
  for (const auto& entry : entries) {
    if (!skipped.accept(remote_folder, entry.name)) continue;
    const std::string remote_child = child_path(remote_folder, entry.name);
    const fs::path local_child = local_folder / entry.name;
    if (entry.attributes.is_directory()) {
      CO_TRY_STATUS(create_folders(local_child));
      CO_TRY_STATUS(
          co_await walk_remote_for_download(session, remote_child, local_child, plan, skipped, job));
    } else if (entry.attributes.is_regular()) {
      plan.push_back({remote_child, local_child, entry.attributes.size.value_or(0)});
    }
  }
  co_return ok_status();
}

// The first of `wanted`, "name (1).ext", ... that `create` can make anew;
// a name taken by someone else meanwhile moves on to the next one.
template <typename Created>
Result<std::pair<fs::path, Created>> create_under_free_name(
    const fs::path& wanted, std::function<Result<Created>(const fs::path&)> create) {
  for (std::uint64_t n = 0;; ++n) {
    fs::path candidate = numbered_local_path(wanted, n);
    if (exists_following_links(candidate)) continue;
    auto created = create(candidate);
    if (created) return std::pair{std::move(candidate), std::move(*created)};
    if (!already_exists(created.error())) return std::move(created).error();
  }
}

Result<Unit> make_new_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return AppError::io_errno(errno);
  return Unit{};
}

// The file being written under a temporary name of its own beside the
// planned one; `placed` once it is in place.
struct LocalPart {
  fs::path temporary;
  LocalFile file;
  std::optional<fs::path> placed;
};

// Renames the finished file into place without replacing anything: under
// the first free name, or the planned one.
Result<fs::path> place_local(const fs::path& temporary, const DownloadFile& file) {
  if (!file.under_free_name) {
    TRY_STATUS(place_without_replacing(temporary, file.local_path));
    return file.local_path;
  }
  for (std::uint64_t n = 0;; ++n) {
    fs::path candidate = numbered_local_path(file.local_path, n);
    if (exists_following_links(candidate)) continue;
    auto placed = place_without_replacing(temporary, candidate);
    if (placed) return candidate;
    if (!already_exists(placed.error())) return std::move(placed).error();
  }
}

// Closes and places the file; on any failure it goes again.
Status finish_local(LocalPart& part, const DownloadFile& file) {
  // Locked until it has its name, against another transfer's sweep.
  const UniqueFd locked = part.file.lock_holder();
  Status closed = part.file.close();
  Result<fs::path> placed = AppError::msg("");
  if (closed) placed = place_local(part.temporary, file);
  if (!closed || !placed) {
    ::unlink(part.temporary.c_str());
    return closed ? std::move(placed).error() : std::move(closed).error();
  }
  part.placed = std::move(*placed);
  return ok_status();
}

// Creates the file beside the planned one and writes `first` into it; puts
// it in place too when that is all.
asio::awaitable<Result<LocalPart>> create_local(Runtime& runtime, const DownloadFile& file,
                                                const std::string& first, bool whole) {
  co_return co_await on_blocking_pool(runtime, [&]() -> Result<LocalPart> {
    TRY_STATUS(create_folders(file.local_path.parent_path()));
    TRY(auto made, create_temporary_beside(file.local_path));
    LocalPart part{std::move(made.first), std::move(made.second), std::nullopt};
    Status written = part.file.write_all(first);
    if (!written) {
      ::unlink(part.temporary.c_str());
      return std::move(written).error();
    }
    if (whole) TRY_STATUS(finish_local(part, file));
    return part;
  });
}

// Chunks read but not yet written, per file.
constexpr std::size_t kQueuedChunks = 8;
using ChunkQueue = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Writes the chunks that `next` answers (empty at the end) after `first`;
// any failure or a cancel removes the partial file, which never had the
// planned name. Answers the local path written.
asio::awaitable<Result<fs::path>> write_local(Runtime& runtime, const DownloadFile& file, std::string first,
                                              std::function<asio::awaitable<Result<std::string>>()> next,
                                              Job& job, ProgressTracker& tracker) {
  // A file read whole in its first chunk costs one trip to the blocking pool.
  const bool whole = !next;
  CO_TRY(auto part, co_await create_local(runtime, file, first, whole));
  LocalFile& local = part.file;
  if (!first.empty()) tracker.report(first.size(), file.remote_path);
  if (whole) co_return std::move(*part.placed);
  // The disk and the connection each work all the time, not by turns: a
  // writer takes the chunks from a short queue while the next ones come in.
  // An empty chunk ends the queue.
  ChunkQueue queue(co_await asio::this_coro::executor, kQueuedChunks);
  // The two may run on different threads of the runtime: the reader learns
  // of a failed write through the flag only.
  Status write_failure = ok_status();
  std::atomic<bool> write_failed = false;
  auto reader = [&]() -> asio::awaitable<Status> {
    Status outcome = ok_status();
    while (!write_failed) {
      // Before every read: a cancel leaves no trace of the file.
      if (job.cancelled()) {
        outcome = cancelled_error();
        break;
      }
      auto chunk = co_await next();
      if (!chunk) {
        outcome = as_io_error(std::move(chunk).error());
        break;
      }
      const bool end = chunk->empty();
      (void)co_await queue.async_send(std::error_code(), std::move(*chunk), kAsTuple);
      if (end) co_return outcome;
    }
    (void)co_await queue.async_send(std::error_code(), std::string(), kAsTuple);
    co_return outcome;
  };
  auto writer = [&]() -> asio::awaitable<Status> {
    bool end = false;
    while (!end) {
      auto [error, chunk] = co_await queue.async_receive(kAsTuple);
      if (error || chunk.empty()) break;
      // What queued up meanwhile goes to the disk in the same trip.
      std::vector<std::string> chunks{std::move(chunk)};
      while (!end && queue.try_receive([&](std::error_code code, std::string more) {
        if (code || more.empty())
          end = true;
        else
          chunks.push_back(std::move(more));
      })) {
      }
      // After a failure the rest is only taken off the queue, up to its end.
      if (!write_failure) continue;
      write_failure = co_await on_blocking_pool(runtime, [&]() -> Status {
        for (const auto& bytes : chunks) TRY_STATUS(local.write_all(bytes));
        return ok_status();
      });
      if (!write_failure) {
        write_failed = true;
        continue;
      }
      for (const auto& bytes : chunks) tracker.report(bytes.size(), file.remote_path);
    }
    co_return ok_status();
  };
  auto reading = reader();
  auto writing = writer();
  auto [read_outcome, ignored] = co_await (std::move(reading) && std::move(writing));
  // The write failed on an earlier chunk than any read failure.
  Status outcome = !write_failure ? std::move(write_failure) : std::move(read_outcome);
  if (outcome) {
    outcome = co_await on_blocking_pool(runtime, [&] { return finish_local(part, file); });
  } else {
    co_await on_blocking_pool(runtime, [&] {
      (void)local.close();
      ::unlink(part.temporary.c_str());
      return true;
    });
  }
  if (!outcome) co_return std::move(outcome).error();
  co_return std::move(*part.placed);
}

// A large file over several sessions: stripe j comes from lane j mod n.
asio::awaitable<Result<fs::path>> download_striped(Runtime& runtime,
                                                   const std::vector<std::shared_ptr<SftpClient>>& lanes,
                                                   const DownloadFile& file, Job& job,
                                                   ProgressTracker& tracker) {
  CO_TRY(auto first_handle, co_await lanes.front()->open(file.remote_path, sftp::kOpenRead));
  CO_TRY(auto handles,
         co_await open_on_lanes(lanes, file.remote_path, std::move(first_handle), sftp::kOpenRead));
  std::vector<std::unique_ptr<RemoteFileReader>> readers;
  for (std::size_t i = 0; i < lanes.size(); ++i) {
    readers.push_back(std::make_unique<RemoteFileReader>(lanes[i], std::move(handles[i])));
    readers.back()->read_stripes(kTransferChunk, lanes.size(), i);
  }
  std::size_t stripe = 0;
  bool ended = false;
  auto next = [&]() -> asio::awaitable<Result<std::string>> {
    // A short stripe is the end of the file.
    if (ended) co_return std::string();
    CO_TRY(auto chunk, co_await readers[stripe++ % readers.size()]->read(kTransferChunk));
    ended = chunk.size() < kTransferChunk;
    co_return chunk;
  };
  if (job.cancelled()) co_return cancelled_error();
  auto first = co_await next();
  if (!first) co_return as_io_error(std::move(first).error());
  co_return co_await write_local(runtime, file, std::move(*first), next, job, tracker);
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

fs::path numbered_local_path(const fs::path& wanted, std::uint64_t n) {
  if (n == 0) return wanted;
  const std::string name = wanted.filename().native();
  const auto dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : "";
  return wanted.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
}

fs::path free_local_path(const fs::path& wanted) {
  for (std::uint64_t n = 0;; ++n) {
    fs::path candidate = numbered_local_path(wanted, n);
    if (!exists_following_links(candidate)) return candidate;
  }
}

namespace {

// The download's work, owning what it uses (see unless_cancelled).
asio::awaitable<Result<fs::path>> download_owned(Runtime& runtime, std::shared_ptr<Connection> connection,
                                                 std::string remote_path, std::string local_dir,
                                                 TransferRequest request, std::shared_ptr<Job> owned_job) {
  Job& job = *owned_job;
  CO_TRY(auto session, co_await open_sftp(connection));

  const fs::path wanted = fs::path(local_dir) / download_local_name(remote_path);
  CO_TRY(auto attributes, co_await session->stat(remote_path));
  std::vector<DownloadFile> plan;
  SkippedNames skipped;
  fs::path destination = wanted;
  if (attributes.is_directory()) {
    // Taken at once and exclusively, so that two downloads never share it.
    CO_TRY_STATUS(create_folders(wanted.parent_path()));
    std::function<Result<Unit>(const fs::path&)> make = &make_new_folder;
    CO_TRY(auto made, create_under_free_name(wanted, make));
    destination = made.first;
    CO_TRY_STATUS(co_await walk_remote_for_download(*session, remote_path, destination, plan, skipped, job));
  } else if (attributes.file_type() && !attributes.is_regular()) {
    // Opened, a pipe would hold the server's file session until it times out.
    co_return not_regular_file(remote_path);
  } else {
    plan.push_back({remote_path, wanted, attributes.size.value_or(0), true});
  }

  std::uint64_t total = 0;
  for (const auto& file : plan) total += file.size;
  co_await on_blocking_pool(runtime, [&] {
    sweep_stale_local_temporaries(local_dir);
    return true;
  });
  ProgressTracker tracker(request.on_progress, total);
  // Only the paths and sizes; what a file needs while it moves is made as it starts.
  std::vector<RemotePrefetch::Source> sources;
  sources.reserve(plan.size());
  for (const auto& file : plan) sources.push_back({file.remote_path, file.size, file.size >= kLaneFileSize});
  RemotePrefetch prefetch(co_await asio::this_coro::executor, session, std::move(sources), kTransferChunk);
  std::vector<std::shared_ptr<SftpClient>> lanes;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Before the first read of every file: the next file leaves no trace.
    if (job.cancelled()) co_return cancelled_error();
    auto taken = co_await (prefetch.take(i) || job.wait_cancelled());
    if (taken.index() == 1) co_return cancelled_error();
    CO_TRY(auto remote, std::get<0>(std::move(taken)));
    Result<fs::path> written = AppError::msg("");
    if (plan[i].size >= kLaneFileSize) {
      if (lanes.empty()) {
        CO_TRY(lanes, co_await unless_cancelled(job, lanes_for_file(connection, session)));
      }
      written = co_await download_striped(runtime, lanes, plan[i], job, tracker);
    } else {
      std::function<asio::awaitable<Result<std::string>>()> next;
      if (remote.rest) next = [&remote] { return remote.rest->read(kTransferChunk); };
      written = co_await write_local(runtime, plan[i], std::move(remote.first), next, job, tracker);
    }
    if (!written) co_return std::move(written).error();
    if (plan[i].under_free_name) destination = std::move(*written);
  }
  CO_TRY_STATUS(skipped.outcome());
  tracker.finish();
  co_return destination;
}

}  // namespace

asio::awaitable<Result<fs::path>> download(Runtime& runtime, SshState& ssh, const std::string& conn_id,
                                           const std::string& remote_path, const std::string& local_dir,
                                           TransferRequest request) {
  const std::string job_id = request.job_id;
  // Named before the co_await (see connect.cc: GCC 12 and temporary lambdas).
  auto make_work = [&](std::shared_ptr<Connection> connection, std::shared_ptr<Job> job) {
    return download_owned(runtime, std::move(connection), remote_path, local_dir, std::move(request),
                          std::move(job));
  };
  co_return co_await transfer_job<fs::path>(ssh, job_id, conn_id, std::move(make_work));
}

}  // namespace tolvanrik
