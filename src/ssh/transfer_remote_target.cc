#include "ssh/transfer_remote_target.h"

#include <cctype>
#include <chrono>

#include "lib/text.h"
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

namespace {

// What the server gives a file made with no permissions asked for, learnt
// once per session from an empty file of its own beside the target.
asio::awaitable<std::optional<std::uint32_t>> server_new_file_permissions(SftpClient& session,
                                                                          const std::string& beside) {
  if (auto known = session.new_file_permissions()) co_return known;
  const std::string probe = temporary_name_beside(beside, random_tag());
  auto made = co_await session.open(probe, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive);
  if (!made) co_return std::nullopt;
  session.close_detached(std::move(*made));
  auto attributes = co_await session.lstat(probe);
  (void)co_await session.remove(probe);
  if (!attributes || !attributes->permissions) co_return std::nullopt;
  session.learn_new_file_permissions(*attributes->permissions);
  co_return session.new_file_permissions();
}

// Writing over the file where it is would leave it cut by a cancel or a
// lost link: refused, with the way that keeps it whole.
AppError cannot_replace_whole(const std::string& path, std::string_view why) {
  return AppError::msg("Cannot replace " + utf8_lossy(path) + " safely: " + std::string(why) +
                       ", and writing over it in place would leave it cut if the transfer stopped. "
                       "Turn on sudo mode to replace it.");
}

}  // namespace

asio::awaitable<Result<std::string>> open_remote_target(SftpClient& session, RemoteTarget& target) {
  // Only the login may read the new content until it is complete and in
  // place; its mode comes at the end.
  sftp::FileAttributes creation;
  creation.permissions = 0600;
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
      // Renamed over, the old file would change hands.
      session.close_detached(std::move(opened.bytes));
      (void)co_await session.remove(temporary);
      target.temporary.clear();
      co_return cannot_replace_whole(target.path, "its owner cannot be kept by the login");
    }
    if (opened.type != sftp::kStatus) co_return unexpected_reply(opened);
    refused = std::move(opened);
    if (refused.status == sftp::kPermissionDenied && target.existing)
      co_return cannot_replace_whole(target.path, "its folder takes no new file from the login");
    // Anything but a name taken already (a plain failure) is final.
    if (refused.status != sftp::kFailure) co_return status_error(refused);
  }
  co_return status_error(refused);
}

asio::awaitable<Status> complete_remote_target(SftpClient& session, const RemoteTarget& target,
                                               std::optional<sftp::FileAttributes> attributes) {
  if (!attributes) attributes.emplace();
  if (!attributes->permissions) {
    if (target.existing && target.existing->permissions)
      attributes->permissions = *target.existing->permissions & 07777;
    else if (!target.existing)
      attributes->permissions = co_await server_new_file_permissions(session, target.path);
  }
  // After the writes: a write by anyone but root clears the set-id bits.
  if (attributes->permissions || attributes->atime)
    (void)co_await session.setstat(target.temporary, *attributes);
  auto placed = co_await session.rename_over(target.temporary, target.path);
  if (!placed) {
    (void)co_await session.remove(target.temporary);
    co_return placed;
  }
  co_return ok_status();
}

asio::awaitable<AppError> explain_write_failure(SftpClient& session, const RemoteTarget& target,
                                                AppError error) {
  std::string said = error.inner();
  for (char& c : said) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (said != sftp::status_text(sftp::kFailure) || !session.usable()) co_return error;
  const auto slash = target.path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : target.path.substr(0, slash);
  // Less than one write request's worth left: the write failed for want of room.
  auto room = co_await session.available_bytes(folder);
  if (!room || *room >= session.write_request_size()) co_return error;
  co_return AppError::io_text("The disk is full: no room is left in " + utf8_lossy(folder) +
                              "; the file there was left as it was");
}

asio::awaitable<void> sweep_stale_temporaries(SftpClient& session, const std::string& folder) {
  auto entries = co_await session.list_directory(folder);
  if (!entries) co_return;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  constexpr std::int64_t kUntouchedFor = 3600;
  for (const auto& entry : *entries) {
    if (!is_temporary_name(entry.name) || !entry.attributes.is_regular() || !entry.attributes.mtime) continue;
    if (static_cast<std::int64_t>(*entry.attributes.mtime) > now - kUntouchedFor) continue;
    (void)co_await session.remove(child_path(folder, entry.name));
  }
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
    AppError error =
        co_await explain_write_failure(*session, target, as_io_error(std::move(written).error()));
    co_await abandon_remote_target(*session, target);
    co_return error;
  }
  co_return co_await complete_remote_target(*session, target, std::move(attributes));
}

}  // namespace tolvanrik
