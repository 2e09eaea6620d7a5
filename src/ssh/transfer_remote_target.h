// Where a transfer writes one remote file: a new file of its own beside the
// target, renamed over it once complete. An interrupted transfer then never
// leaves a partial file under the real name, never cuts an old one, and
// never removes anything it did not make.
//
// The new file is made 0600, so that only the login can read it while it
// fills, and gets its mode at the end: the old file's, the one asked for
// (a copy keeps its source's), or what the server gives a new file. An
// existing target keeps its owner; where the folder takes no new file or
// the login could not give the new one the old owner, the transfer is
// refused (sudo mode replaces it whole) rather than written in place. An
// existing target the login may not write is refused before anything is
// written, even where the folder would let a rename replace it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "lib/result.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_codec.h"

namespace tolvanrik {

struct RemoteTarget {
  // Where the content ends up: the file a link to a file leads to, else the path asked for.
  std::string path;
  // Beside `path`, made by this transfer; empty while not made.
  std::string temporary;
  // The file being replaced.
  std::optional<sftp::FileAttributes> existing;
};

// Learns what is at `path`: nothing, a regular file the login may write,
// or something that refuses the transfer with a message naming `path`.
asio::awaitable<Result<RemoteTarget>> prepare_remote_target(SftpClient& session, std::string path);

// Makes the file the content goes to and answers its handle. `target` learns
// the temporary name.
asio::awaitable<Result<std::string>> open_remote_target(SftpClient& session, RemoteTarget& target);

// After the content's last write was answered and its handle closed: sets
// `attributes` (their mode, else the old file's, else the server's for a new
// file) and puts the file in place. A failure removes the temporary file.
asio::awaitable<Status> complete_remote_target(SftpClient& session, const RemoteTarget& target,
                                               std::optional<sftp::FileAttributes> attributes);

// A failed write or close says only "Failure" where the disk is full
// (version 3 has no word for it): asked of the server, it says so.
asio::awaitable<AppError> explain_write_failure(SftpClient& session, const RemoteTarget& target,
                                                AppError error);

// The temporary files of transfers into `folder` that were cut (the core
// killed, the link lost) and left untouched for an hour: removed as a new
// transfer into the folder starts. A live transfer writes its own all the time.
asio::awaitable<void> sweep_stale_temporaries(SftpClient& session, const std::string& folder);

// After a failure or a cancel: removes what this transfer made, nothing else.
asio::awaitable<void> abandon_remote_target(SftpClient& session, const RemoteTarget& target);

// The whole of `bytes` as the content of `path`, by the rules above;
// `attributes` are set on the new content (copies keep modes and times).
asio::awaitable<Status> replace_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                            std::string_view bytes,
                                            std::optional<sftp::FileAttributes> attributes = std::nullopt);

}  // namespace tolvanrik
