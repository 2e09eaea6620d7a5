#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// sftp_read {connId, path, maxBytes?} -> {data, size, truncated}.
asio::awaitable<CommandResult> sftp_read(CommandContext& context);
// sftp_write {connId, path, data} -> null.
asio::awaitable<CommandResult> sftp_write(CommandContext& context);
// sftp_upload {connId, jobId, localPath, remoteDir, onProgress} -> null.
asio::awaitable<CommandResult> sftp_upload(CommandContext& context);
// sftp_download {connId, jobId, remotePath, localDir, onProgress} -> local path.
asio::awaitable<CommandResult> sftp_download(CommandContext& context);
// sftp_copy_between {srcConnId, srcPath, dstConnId, dstDir, jobId, onProgress} -> destination path.
asio::awaitable<CommandResult> sftp_copy_between(CommandContext& context);

}  // namespace tolvanrik
