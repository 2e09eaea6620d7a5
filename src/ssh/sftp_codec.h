// SFTP version 3 packets: building requests and parsing answers, with no
// transport attached, so that the parser can be driven by a fuzzer alone.
// Every integer is big-endian; strings carry a 32-bit length first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace tolvanrik::sftp {

enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kSetstat = 9,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRealpath = 16,
  kRename = 18,
  kStat = 17,
  kReadlink = 19,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum StatusCode : std::uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

enum OpenFlags : std::uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

inline constexpr std::uint32_t kTypeMask = 0xF000;
inline constexpr std::uint32_t kTypeDirectory = 0x4000;
inline constexpr std::uint32_t kTypeRegular = 0x8000;
inline constexpr std::uint32_t kTypeSymlink = 0xA000;

// Longer answers than this are taken as a broken stream, not buffered.
inline constexpr std::uint32_t kMaxIncomingPacket = 4u << 20;

struct FileAttributes {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid, gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime, mtime;  // both or neither

  // Only the type bits decide: sockets and devices share single bits with folders.
  std::optional<std::uint32_t> file_type() const {
    if (!permissions) return std::nullopt;
    return *permissions & kTypeMask;
  }
  bool is_directory() const { return file_type() == kTypeDirectory; }
  bool is_regular() const { return file_type() == kTypeRegular; }
  bool is_symlink() const { return file_type() == kTypeSymlink; }
  bool operator==(const FileAttributes&) const = default;
};

struct NameEntry {
  std::string name;
  std::string long_name;
  FileAttributes attributes;
};

// Builds one packet: the length prefix is filled in by finish().
class PacketBuilder {
 public:
  explicit PacketBuilder(std::uint8_t type);
  PacketBuilder& u8(std::uint8_t value);
  PacketBuilder& u32(std::uint32_t value);
  PacketBuilder& u64(std::uint64_t value);
  PacketBuilder& string(std::string_view value);
  PacketBuilder& attributes(const FileAttributes& attributes);
  std::string finish();

 private:
  std::string bytes_;
};

// Requests by their id; the client fills the id in.
std::string build_init(std::uint32_t version);
std::string build_path_request(std::uint8_t type, std::uint32_t id,
                               std::string_view path);  // stat, lstat, ...
std::string build_handle_request(std::uint8_t type, std::uint32_t id,
                                 std::string_view handle);  // close, readdir
std::string build_open(std::uint32_t id, std::string_view path, std::uint32_t flags,
                       const FileAttributes& attributes = {});
std::string build_read(std::uint32_t id, std::string_view handle, std::uint64_t offset, std::uint32_t length);
std::string build_write(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                        std::string_view data);
std::string build_mkdir(std::uint32_t id, std::string_view path);
std::string build_setstat(std::uint32_t id, std::string_view path, const FileAttributes& attributes);
std::string build_extended(std::uint32_t id, std::string_view name);
// SSH_FXP_RENAME, which never replaces; posix-rename@openssh.com, which does.
std::string build_rename(std::uint32_t id, std::string_view from, std::string_view to);
std::string build_posix_rename(std::uint32_t id, std::string_view from, std::string_view to);

// One answer from the server. `id` is the request id (the protocol version
// for a VERSION packet).
struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t status = kOk;
  std::string message;                                          // kStatus
  std::string bytes;                                            // kHandle, kData, kExtendedReply
  std::vector<NameEntry> names;                                 // kName
  FileAttributes attributes;                                    // kAttrs
  std::vector<std::pair<std::string, std::string>> extensions;  // kVersion
};

// `packet` is one whole packet without its length prefix. Fails with a text
// that says what is wrong; never reads outside the given bytes.
Result<Reply> parse_reply(std::string_view packet);

struct ServerLimits {
  std::uint64_t max_packet_length = 0;  // 0: the server sets no limit
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};
Result<ServerLimits> parse_limits(std::string_view payload);

// statvfs@openssh.com: the room left for the login on the file system of `path`.
std::string build_statvfs(std::uint32_t id, std::string_view path);
Result<std::uint64_t> parse_statvfs_available(std::string_view payload);

// Cuts a byte stream into packets. A length of 0 or above
// kMaxIncomingPacket is an error that ends the stream.
class PacketFramer {
 public:
  void append(std::string_view bytes) {
    drop_consumed();
    buffer_.append(bytes);
  }
  // Takes the bytes over without a copy when nothing is left unread.
  void append(std::string&& bytes) {
    drop_consumed();
    if (buffer_.empty())
      buffer_ = std::move(bytes);
    else
      buffer_.append(bytes);
  }
  // The next whole packet without its length prefix, nullopt while one is
  // still incomplete. The view lasts until the next call on the framer.
  Result<std::optional<std::string_view>> next();

 private:
  void drop_consumed();

  std::string buffer_;
  std::size_t start_ = 0;
};

// The protocol's name for a status code, for answers that carry no message.
std::string status_text(std::uint32_t code);

}  // namespace tolvanrik::sftp
