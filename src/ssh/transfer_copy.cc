// Copy between servers: a remote tree read from one SFTP session and
// written to another (or the same), never through the local disk.
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/jobs.h"
#include "lib/result.h"
#include "lib/shell_quote.h"
#include "lib/text.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_file.h"
#include "ssh/transfer_cancel.h"
#include "ssh/transfer_pipeline.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfer_remote_target.h"
#include "ssh/transfers.h"

namespace tolvanrik {

namespace {

using namespace asio::experimental::awaitable_operators;
// Completion as (error, values...) instead of an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kLinksPerCommand = 200;
// Servers refuse or drop far longer command lines; this stays well below.
constexpr std::size_t kLinkCommandBytes = 64 << 10;
constexpr std::size_t kQueuedChunks = 4;

struct CopyFile {
  sftp::FileAttributes attributes;
  std::string source, destination;
  std::uint64_t size = 0;
};
struct CopyDirectory {
  sftp::FileAttributes attributes;
  std::string destination;
};
struct CopyLink {
  std::string destination, target;
};
using CopyEntry = std::variant<CopyFile, CopyDirectory, CopyLink>;

// Permission bits with set-id and sticky bits, and the times; never owner or size.
sftp::FileAttributes copied_attributes(const sftp::FileAttributes& source) {
  sftp::FileAttributes copied;
  if (source.permissions) copied.permissions = *source.permissions & 07777;
  copied.atime = source.atime;
  copied.mtime = source.mtime;
  return copied;
}

asio::awaitable<Status> walk_remote_for_copy(SftpClient& session, const std::string& source,
                                             const std::string& destination,
                                             const sftp::FileAttributes& attributes,
                                             std::vector<CopyEntry>& plan, SkippedNames& skipped, Job& job) {
  if (attributes.is_directory()) {
    if (job.cancelled()) co_return cancelled_error();
    plan.push_back(CopyDirectory{attributes, destination});
    CO_TRY(auto entries, co_await session.list_directory(source));
    for (const auto& entry : entries) {
      if (!skipped.accept(source, entry.name)) continue;
      CO_TRY_STATUS(co_await walk_remote_for_copy(session, child_path(source, entry.name),
                                                  child_path(destination, entry.name), entry.attributes, plan,
                                                  skipped, job));
    }
  } else if (attributes.is_regular()) {
    plan.push_back(CopyFile{attributes, source, destination, attributes.size.value_or(0)});
  } else if (attributes.is_symlink()) {
    CO_TRY(auto target, co_await session.readlink(source));
    plan.push_back(CopyLink{destination, std::move(target)});
  }
  co_return ok_status();
}

// The reader runs ahead of the writer by at most a few chunks.
asio::awaitable<Status> move_file_content(RemoteFileReader& reader, RemoteFileWriter& writer,
                                          const CopyFile& file, Job& job, ProgressTracker& tracker) {
  using ChunkQueue =
      asio::experimental::concurrent_channel<void(std::error_code, std::optional<std::string>)>;
  ChunkQueue queue(co_await asio::this_coro::executor, kQueuedChunks);

  auto read_side = [&]() -> asio::awaitable<Status> {
    Status outcome = ok_status();
    while (true) {
      if (job.cancelled()) {
        outcome = cancelled_error();
        break;
      }
      auto chunk = co_await reader.read(kTransferChunk);
      if (!chunk) {
        outcome = as_io_error(std::move(chunk).error());
        break;
      }
      if (chunk->empty()) break;
      auto [gone] = co_await queue.async_send(std::error_code(), std::move(*chunk), kAsTuple);
      if (gone) co_return ok_status();
    }
    // The end of the stream; fails harmlessly once the writer is gone.
    (void)co_await queue.async_send(std::error_code(), std::nullopt, kAsTuple);
    co_return outcome;
  };
  auto write_side = [&]() -> asio::awaitable<Status> {
    Status outcome = ok_status();
    while (true) {
      auto [closed, chunk] = co_await queue.async_receive(kAsTuple);
      if (closed || !chunk) {
        auto finished = co_await writer.finish();
        if (!finished) outcome = as_io_error(std::move(finished).error());
        break;
      }
      auto written = co_await writer.write(*chunk);
      if (!written) {
        outcome = as_io_error(std::move(written).error());
        break;
      }
      tracker.report(chunk->size(), file.destination);
    }
    queue.close();
    co_return outcome;
  };

  auto [read_outcome, write_outcome] = co_await (read_side() && write_side());
  if (!read_outcome) co_return std::move(read_outcome).error();
  co_return write_outcome;
}

// A file larger than one chunk, through its own handle beside its target;
// a failure or a cancel leaves the target as it was.
asio::awaitable<Status> copy_file(PrefetchedFile source, const std::shared_ptr<SftpClient>& target_session,
                                  const CopyFile& file, Job& job, ProgressTracker& tracker) {
  CO_TRY(auto target, co_await prepare_remote_target(*target_session, file.destination));
  CO_TRY(auto handle, co_await open_remote_target(*target_session, target));
  Status moved = ok_status();
  {
    RemoteFileWriter writer(target_session, std::move(handle));
    moved = co_await writer.write(source.first);
    if (!moved) {
      moved = as_io_error(std::move(moved).error());
    } else {
      tracker.report(source.first.size(), file.destination);
      moved = co_await move_file_content(*source.rest, writer, file, job, tracker);
    }
  }
  if (!moved) {
    AppError error = co_await explain_write_failure(*target_session, target, std::move(moved).error());
    // Only what this copy made goes; the handle's close was queued first.
    co_await abandon_remote_target(*target_session, target);
    co_return error;
  }
  co_return co_await complete_remote_target(*target_session, target, copied_attributes(file.attributes));
}

// The source files are read ahead across files; small ones are written
// without waiting for each one's answers.
asio::awaitable<Status> copy_files(const std::shared_ptr<SftpClient>& source,
                                   const std::shared_ptr<SftpClient>& target,
                                   const std::vector<CopyEntry>& plan, Job& job, ProgressTracker& tracker) {
  std::vector<const CopyFile*> files;
  std::vector<RemotePrefetch::Source> sources;
  for (const auto& entry : plan)
    if (auto* file = std::get_if<CopyFile>(&entry)) {
      files.push_back(file);
      sources.push_back({file->source, file->size});
    }
  const auto executor = co_await asio::this_coro::executor;
  RemotePrefetch prefetch(executor, source, std::move(sources), kTransferChunk);
  SmallFileWrites small(executor, target);
  Status outcome = ok_status();
  for (std::size_t i = 0; i < files.size() && outcome; ++i) {
    const CopyFile& file = *files[i];
    // Nothing of this file has been touched yet.
    if (job.cancelled()) {
      outcome = cancelled_error();
      break;
    }
    outcome = small.failure();
    if (!outcome) break;
    auto opened = co_await prefetch.take(i);
    if (!opened) {
      outcome = std::move(opened).error();
      break;
    }
    if (!opened->rest) {
      const std::size_t size = opened->first.size();
      co_await small.put(file.destination, std::move(opened->first), {copied_attributes(file.attributes)});
      if (size) tracker.report(size, file.destination);
      continue;
    }
    outcome = co_await copy_file(std::move(*opened), target, file, job, tracker);
  }
  Status written = co_await small.finish();
  if (!outcome) co_return outcome;
  co_return written;
}

// copy_files owning what it uses, for unless_cancelled: a cancel answers at
// once, also where a lost link holds a request, and the work runs on to its
// end (removing what it made) on its own.
asio::awaitable<Status> copy_files_owned(std::shared_ptr<SftpClient> source,
                                         std::shared_ptr<SftpClient> target,
                                         std::shared_ptr<const std::vector<CopyEntry>> plan,
                                         std::shared_ptr<Job> job, std::shared_ptr<ProgressTracker> tracker) {
  co_return co_await copy_files(source, target, *plan, *job, *tracker);
}

// What a command adds to the line that finally goes to the server, where
// the whole batch is quoted once more: its quoted size without the two
// enclosing quotes, which the batch has once.
std::size_t quoted_length(std::string_view command) { return shell_quoted_size(command) - 2; }

std::string parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Whether `inner` is `outer` or lies below it; both are canonical.
bool is_within(std::string_view inner, std::string_view outer) {
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer.ends_with('/') || inner[outer.size()] == '/';
}

// A copy onto the source itself, or into a folder below it, would cut the
// files it is about to read. Paths are compared as the server resolves them;
// the source's last component is kept, as the copy takes a link as a link.
asio::awaitable<Status> refuse_copy_into_itself(SftpClient& source_session, SftpClient& target_session,
                                                std::string_view source_path, std::string_view name,
                                                const std::string& dst_dir) {
  auto source_parent = co_await source_session.realpath(parent_path(source_path));
  auto destination = co_await target_session.realpath(dst_dir);
  // A folder that cannot be resolved cannot be the source; the copy reports it later.
  if (!source_parent || !destination) co_return ok_status();
  const std::string source = child_path(*source_parent, name);
  const AppError refused = AppError::msg("Cannot copy " + utf8_lossy(source) + " into itself");
  const std::string root = child_path(*destination, name);
  if (root == source) co_return AppError::msg("Cannot copy " + utf8_lossy(source) + " onto itself");
  if (is_within(root, source)) co_return refused;
  // An existing root may be a link that leads back to the source.
  auto resolved_root = co_await target_session.realpath(root);
  if (resolved_root && is_within(*resolved_root, source)) co_return refused;
  co_return ok_status();
}

}  // namespace

std::vector<std::string> link_batches(const std::vector<std::string>& commands, std::size_t max_count,
                                      std::size_t max_bytes) {
  std::vector<std::string> batches;
  std::string batch;
  std::size_t count = 0, bytes = 0;
  for (const auto& command : commands) {
    const std::size_t length = quoted_length(command) + (count ? 4 : 0);
    if (count && (count == max_count || bytes + length > max_bytes)) {
      batches.push_back(std::move(batch));
      batch.clear();
      count = bytes = 0;
    }
    if (count) batch += " && ";
    batch += command;
    bytes += quoted_length(command) + (count ? 4 : 0);
    ++count;
  }
  if (count) batches.push_back(std::move(batch));
  return batches;
}

asio::awaitable<Result<std::string>> copy_between(SshState& ssh, const std::string& src_conn_id,
                                                  const std::string& src_path, const std::string& dst_conn_id,
                                                  const std::string& dst_dir, TransferRequest request) {
  // First, so that a cancel during the sessions' opening is not lost.
  JobScope scope(ssh, request.job_id);
  Job& job = scope.job();
  CO_TRY(auto source_connection, get_connection(ssh, src_conn_id));
  CO_TRY(auto target_connection, get_connection(ssh, dst_conn_id));
  const bool same_server =
      shares_file_system(*source_connection, *target_connection) || source_connection == target_connection;
  CO_TRY(auto source, co_await unless_cancelled(job, open_sftp(std::move(source_connection))));
  CO_TRY(auto target, co_await unless_cancelled(job, open_sftp(std::move(target_connection))));

  std::string_view source_path = src_path;
  while (source_path.ends_with('/')) source_path.remove_suffix(1);
  const auto slash = source_path.rfind('/');
  const std::string name(slash == std::string_view::npos ? source_path : source_path.substr(slash + 1));
  // "." and ".." would put the copy beside or above the destination folder.
  if (name.empty() || name == "." || name == "..") co_return AppError::msg("Invalid source path");
  const std::string root = child_path(dst_dir, name);

  CO_TRY(auto attributes, co_await source->lstat(std::string(source_path)));
  // Copying a lone pipe or device would do nothing; that is no success.
  if (attributes.file_type() && !attributes.is_directory() && !attributes.is_regular() &&
      !attributes.is_symlink())
    co_return not_regular_file(source_path);
  if (same_server)
    CO_TRY_STATUS(co_await refuse_copy_into_itself(*source, *target, source_path, name, dst_dir));
  std::vector<CopyEntry> plan;
  SkippedNames skipped;
  CO_TRY_STATUS(
      co_await walk_remote_for_copy(*source, std::string(source_path), root, attributes, plan, skipped, job));

  std::uint64_t total = 0;
  for (const auto& entry : plan)
    if (auto* file = std::get_if<CopyFile>(&entry)) total += file->size;
  co_await sweep_stale_temporaries(*target, dst_dir);
  auto tracker = std::make_shared<ProgressTracker>(request.on_progress, total);

  for (const auto& entry : plan) {
    const auto* directory = std::get_if<CopyDirectory>(&entry);
    if (job.cancelled()) co_return cancelled_error();
    if (!directory || co_await target->stat(directory->destination)) continue;
    CO_TRY_STATUS(co_await target->mkdir(directory->destination));
  }
  auto shared_plan = std::make_shared<const std::vector<CopyEntry>>(std::move(plan));
  CO_TRY_STATUS(co_await unless_cancelled(
      job, copy_files_owned(source, target, shared_plan, scope.shared(), tracker), kCancelGrace));
  if (job.cancelled()) co_return cancelled_error();

  std::vector<std::string> link_commands;
  for (const auto& entry : *shared_plan)
    if (auto* link = std::get_if<CopyLink>(&entry))
      link_commands.push_back("ln -sfn -- " + shell_quote(link->target) + " " +
                              shell_quote(link->destination));
  for (auto& line : link_batches(link_commands, kLinksPerCommand, kLinkCommandBytes)) {
    CO_TRY(auto result, co_await exec_command(ssh, dst_conn_id, std::move(line), false));
    if (result.code != 0)
      co_return AppError::msg("Could not create symlinks: " +
                              std::string(trim_white_space(result.stderr_text)));
  }

  // Deepest folders first, so that nothing written later touches their times.
  for (auto entry = shared_plan->rbegin(); entry != shared_plan->rend(); ++entry)
    if (auto* directory = std::get_if<CopyDirectory>(&*entry))
      (void)co_await target->setstat(directory->destination, copied_attributes(directory->attributes));
  CO_TRY_STATUS(skipped.outcome());
  tracker->finish();
  co_return root;
}

}  // namespace tolvanrik
