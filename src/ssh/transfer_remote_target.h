// Where a transfer writes one remote file: a new file of its own beside the
// target, renamed over it once complete. An interrupted transfer then never
// leaves a partial file under the real name, never cuts an old one, and
// never removes anything it did not make.
//
// An existing target keeps its owner and mode. It is written in place
// instead (never cut first, only shortened at the end) where the folder
// takes no new file or the login could not give the new one the old owner.
// An existing target the login may not write is refused before anything
// is written, even where the folder would let a rename replace it.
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
  // Beside `path`, made by this transfer; empty while not made and when writing in place.
  std::string temporary;
  // The file being replaced.
  std::optional<sftp::FileAttributes> existing;

  bool in_place() const { return existing && temporary.empty(); }
};

// Learns what is at `path`: nothing, a regular file the login may write,
// or something that refuses the transfer with a message naming `path`.
asio::awaitable<Result<RemoteTarget>> prepare_remote_target(SftpClient& session, std::string path);

// Makes the file the content goes to and answers its handle. `target` learns
// the temporary name (or that the write goes in place).
asio::awaitable<Result<std::string>> open_remote_target(SftpClient& session, RemoteTarget& target);

// After the content's last write was answered and its handle closed: sets
// `attributes` (or, replacing a file, its old mode) and puts the file in
// place. `size` is the content's length, which cuts an old file written in
// place. A failure removes the temporary file.
asio::awaitable<Status> complete_remote_target(SftpClient& session, const RemoteTarget& target,
                                               std::uint64_t size,
                                               std::optional<sftp::FileAttributes> attributes);

// After a failure or a cancel: removes what this transfer made, nothing else.
asio::awaitable<void> abandon_remote_target(SftpClient& session, const RemoteTarget& target);

// The whole of `bytes` as the content of `path`, by the rules above;
// `attributes` are set on the new content (copies keep modes and times).
asio::awaitable<Status> replace_remote_file(std::shared_ptr<SftpClient> session, std::string path,
                                            std::string_view bytes,
                                            std::optional<sftp::FileAttributes> attributes = std::nullopt);

}  // namespace tolvanrik
