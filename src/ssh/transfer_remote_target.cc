#include "ssh/transfer_remote_target.h"

#include "ssh/sftp_file.h"
#include "ssh/transfer_progress.h"

namespace tolvanrik {

namespace {

// The answer itself, so that its status code can decide.
asio::awaitable<Result<sftp::Reply>> ask(SftpClient& session,
                                         std::function<std::string(std::uint32_t)> build) {
  CO_TRY(auto pending, co_await session.send(std::move(build)));
  co_return co_await session.receive(std::move(pending));
}

bool has_status(const sftp::Reply& reply, std::uint32_t status) {
  return reply.type == sftp::kStatus && reply.status == status;
}

// The new file takes the old one's owner and group: a no-op for the login's
// own files, allowed for root and for a group the login is in.
asio::awaitable<bool> takes_owner(SftpClient& session, const std::string& path,
                                  const sftp::FileAttributes& existing) {
  if (!existing.uid || !existing.gid) co_return true;
  sftp::FileAttributes owner;
  owner.uid = existing.uid;
  owner.gid = existing.gid;
  co_return static_cast<bool>(co_await session.setstat(path, owner));
}

}  // namespace

asio::awaitable<Result<RemoteTarget>> prepare_remote_target(SftpClient& session, std::string path) {
  RemoteTarget target{path, "", std::nullopt};
  auto lstat = [path](std::uint32_t id) { return sftp::build_path_request(sftp::kLstat, id, path); };
  CO_TRY(auto found, co_await ask(session, lstat));
  if (has_status(found, sftp::kNoSuchFile)) co_return target;
  if (found.type != sftp::kAttrs) co_return unexpected_reply(found);
  sftp::FileAttributes attributes = found.attributes;
  if (attributes.is_symlink()) {
    auto stat = [path](std::uint32_t id) { return sftp::build_path_request(sftp::kStat, id, path); };
    CO_TRY(auto followed, co_await ask(session, stat));
    // A link that leads nowhere is replaced like a missing file.
    if (has_status(followed, sftp::kNoSuchFile)) co_return target;
    if (followed.type != sftp::kAttrs) co_return unexpected_reply(followed);
    attributes = followed.attributes;
    // The content goes where the link leads; the link stays.
    if (attributes.is_regular()) {
      CO_TRY(target.path, co_await session.realpath(path));
    }
  }
  if (attributes.is_directory())
    co_return AppError::msg("Cannot replace the folder " + path + " with a file");
  if (attributes.file_type() && !attributes.is_regular()) co_return not_regular_file(path);
  // Asked of the server itself: owner, group, ACLs and root all count.
  // Opened for writing without cutting, the file does not change.
  const std::string real = target.path;
  auto probe = [real](std::uint32_t id) { return sftp::build_open(id, real, sftp::kOpenWrite); };
  CO_TRY(auto opened, co_await ask(session, probe));
  if (has_status(opened, sftp::kPermissionDenied))
    co_return AppError::msg("Cannot write " + path + ": " + status_error(opened).inner());
  // Other refusals (a running program) leave the rename to decide.
  if (opened.type == sftp::kHandle) session.close_detached(std::move(opened.bytes));
  target.existing = attributes;
  co_return target;
}

asio::awaitable<Result<std::string>> open_remote_target(SftpClient& session, RemoteTarget& target) {
  // Only the login sees a replacement until it is complete; a new file is
  // made as the server makes new files, as it would be under its own name.
  sftp::FileAttributes creation;
  if (target.existing) creation.permissions = 0600;
  sftp::Reply refused;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string temporary = temporary_name_beside(target.path, random_tag());
    auto build = [temporary, creation](std::uint32_t id) {
      return sftp::build_open(id, temporary, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive,
                              creation);
    };
    CO_TRY(auto opened, co_await ask(session, build));
    if (opened.type == sftp::kHandle) {
      target.temporary = temporary;
      if (!target.existing || co_await takes_owner(session, temporary, *target.existing))
        co_return std::move(opened.bytes);
      // Renamed over, the old file would change hands: written in place instead.
      session.close_detached(std::move(opened.bytes));
      (void)co_await session.remove(temporary);
      target.temporary.clear();
      break;
    }
    if (opened.type != sftp::kStatus) co_return unexpected_reply(opened);
    refused = std::move(opened);
    // A folder that takes no new file may still hold one the login may write.
    if (refused.status == sftp::kPermissionDenied && target.existing) break;
    // Anything but a name taken already (a plain failure) is final.
    if (refused.status != sftp::kFailure) co_return status_error(refused);
  }
  if (!target.existing) co_return status_error(refused);
  co_return co_await session.open(target.path, sftp::kOpenWrite);
}

asio::awaitable<Status> complete_remote_target(SftpClient& session, const RemoteTarget& target,
                                               std::uint64_t size,
                                               std::optional<sftp::FileAttributes> attributes) {
  if (target.in_place()) {
    // What is left of the old content beyond the new end goes only now.
    sftp::FileAttributes cut;
    cut.size = size;
    auto shortened = co_await session.setstat(target.path, cut);
    if (!shortened) co_return as_io_error(std::move(shortened).error());
    if (attributes) (void)co_await session.setstat(target.path, *attributes);
    co_return ok_status();
  }
  if (!attributes && target.existing && target.existing->permissions) {
    attributes.emplace();
    attributes->permissions = *target.existing->permissions & 07777;
  }
  // After the writes: a write by anyone but root clears the set-id bits.
  if (attributes) (void)co_await session.setstat(target.temporary, *attributes);
  auto placed = co_await session.rename_over(target.temporary, target.path);
  if (!placed) {
    (void)co_await session.remove(target.temporary);
    co_return placed;
  }
  co_return ok_status();
}

asio::awaitable<void> abandon_remote_target(SftpClient& session, const RemoteTarget& target) {
  if (!target.temporary.empty()) (void)co_await session.remove(target.temporary);
}

}  // namespace tolvanrik

namespace tolvanrik {

asio::awaitable<Status> replace_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                            std::string_view bytes,
                                            std::optional<sftp::FileAttributes> attributes) {
  CO_TRY(auto target, co_await prepare_remote_target(*session, std::move(path)));
  CO_TRY(auto handle, co_await open_remote_target(*session, target));
  Status written = ok_status();
  {
    RemoteFileWriter writer(session, std::move(handle));
    written = co_await writer.write(bytes);
    if (written) written = co_await writer.finish();
  }
  if (!written) {
    co_await abandon_remote_target(*session, target);
    co_return as_io_error(std::move(written).error());
  }
  co_return co_await complete_remote_target(*session, target, bytes.size(), std::move(attributes));
}

}  // namespace tolvanrik
