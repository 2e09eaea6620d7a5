/*
 * Turns SFTP requests into bytes and the server's bytes back into replies. On the way out a
 * PacketBuilder collects fields behind four reserved bytes, and finish() writes the length into
 * them. On the way in a PacketFramer gathers stream data and hands out one packet body at a time,
 * which parse_reply() walks with a Reader. Answers to extended requests stay raw in
 * `Reply::bytes`, for parsers such as parse_limits() and parse_statvfs_available(). The framer
 * keeps state between calls; the build and parse functions keep none.
 */
#include "ssh/sftp_codec.h"

namespace tolvanrik::sftp {

namespace {

// Bits of the flags word that opens an attribute block. The fields follow in the order of these
// lines, so the reader and the builder must both test the bits in this order.
constexpr std::uint32_t kAttrSize = 0x01;
constexpr std::uint32_t kAttrUidGid = 0x02;
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kAttrTimes = 0x08;
constexpr std::uint32_t kAttrExtended = 0x80000000;

// Reads fields in order; the first short read makes every later one fail.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool u8(std::uint8_t& value) {
    if (!take(1)) return false;
    value = static_cast<std::uint8_t>(bytes_[position_ - 1]);
    return true;
  }
  bool u32(std::uint32_t& value) {
    if (!take(4)) return false;
    value = 0;
    // The cast matters where char is signed: a byte of 0x80 would otherwise widen to 0xFFFFFF80
    // and spoil the higher bytes. Example: 00 00 01 02 gives 258.
    for (std::size_t i = position_ - 4; i < position_; ++i)
      value = (value << 8) | static_cast<std::uint8_t>(bytes_[i]);
    return true;
  }
  bool u64(std::uint64_t& value) {
    std::uint32_t high, low;
    if (!u32(high) || !u32(low)) return false;
    value = (static_cast<std::uint64_t>(high) << 32) | low;
    return true;
  }
  bool string(std::string& value) {
    std::uint32_t length;
    // take() checks the length against the bytes left before anything is allocated, so a huge
    // length fails without costing memory.
    if (!u32(length) || !take(length)) return false;
    value.assign(bytes_.substr(position_ - length, length));
    return true;
  }
  bool attributes(FileAttributes& attributes) {
    std::uint32_t flags;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
      std::uint64_t size;
      if (!u64(size)) return false;
      attributes.size = size;
    }
    if (flags & kAttrUidGid) {
      std::uint32_t uid, gid;
      if (!u32(uid) || !u32(gid)) return false;
      attributes.uid = uid;
      attributes.gid = gid;
    }
    if (flags & kAttrPermissions) {
      std::uint32_t permissions;
      if (!u32(permissions)) return false;
      attributes.permissions = permissions;
    }
    if (flags & kAttrTimes) {
      std::uint32_t atime, mtime;
      if (!u32(atime) || !u32(mtime)) return false;
      attributes.atime = atime;
      attributes.mtime = mtime;
    }
    if (flags & kAttrExtended) {
      std::uint32_t count;
      if (!u32(count)) return false;
      // Extended pairs are read and dropped, because the next entry of a NAME answer starts right
      // behind them. A false count ends soon: a pair takes at least eight bytes, and the first
      // short read leaves the loop.
      for (std::uint32_t i = 0; i < count; ++i) {
        std::string name, value;
        if (!string(name) || !string(value)) return false;
      }
    }
    return true;
  }
  // Also true after a failed read, since take() then jumps to the end; the return values alone
  // tell success.
  bool at_end() const { return position_ == bytes_.size(); }

 private:
  bool take(std::size_t count) {
    // The subtraction cannot wrap, because position_ never exceeds the size; position_ + count
    // could, where size_t has 32 bits.
    if (bytes_.size() - position_ < count) {
      position_ = bytes_.size();
      return false;
    }
    position_ += count;
    return true;
  }

  std::string_view bytes_;
  std::size_t position_ = 0;
};

void put_u32(std::string& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

AppError malformed(std::string_view what) {
  return AppError::sftp("malformed " + std::string(what) + " packet");
}

}  // namespace

// The four zero bytes hold the place of the length, which is not known until finish().
PacketBuilder::PacketBuilder(std::uint8_t type) : bytes_(4, '\0') { bytes_ += static_cast<char>(type); }

PacketBuilder& PacketBuilder::u8(std::uint8_t value) {
  bytes_ += static_cast<char>(value);
  return *this;
}

PacketBuilder& PacketBuilder::u32(std::uint32_t value) {
  put_u32(bytes_, value);
  return *this;
}

PacketBuilder& PacketBuilder::u64(std::uint64_t value) {
  put_u32(bytes_, static_cast<std::uint32_t>(value >> 32));
  put_u32(bytes_, static_cast<std::uint32_t>(value));
  return *this;
}

PacketBuilder& PacketBuilder::string(std::string_view value) {
  put_u32(bytes_, static_cast<std::uint32_t>(value.size()));
  bytes_.append(value);
  return *this;
}

PacketBuilder& PacketBuilder::attributes(const FileAttributes& attributes) {
  // Owner and group share one bit, as do the two times, so a pair with one half unset is left out
  // entirely. Empty attributes still write the flags word, as four zero bytes.
  std::uint32_t flags = 0;
  if (attributes.size) flags |= kAttrSize;
  if (attributes.uid && attributes.gid) flags |= kAttrUidGid;
  if (attributes.permissions) flags |= kAttrPermissions;
  if (attributes.atime && attributes.mtime) flags |= kAttrTimes;
  u32(flags);
  if (flags & kAttrSize) u64(*attributes.size);
  if (flags & kAttrUidGid) u32(*attributes.uid).u32(*attributes.gid);
  if (flags & kAttrPermissions) u32(*attributes.permissions);
  if (flags & kAttrTimes) u32(*attributes.atime).u32(*attributes.mtime);
  return *this;
}

std::string PacketBuilder::finish() {
  // The length leaves out its own four bytes: build_init(3) holds a type byte and a four-byte
  // version, so it starts with 00 00 00 05 and is nine bytes long.
  const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
  for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  // Moves the buffer out, so a builder can finish one packet and no more.
  return std::move(bytes_);
}

std::string build_init(std::uint32_t version) { return PacketBuilder(kInit).u32(version).finish(); }

std::string build_path_request(std::uint8_t type, std::uint32_t id, std::string_view path) {
  return PacketBuilder(type).u32(id).string(path).finish();
}

std::string build_handle_request(std::uint8_t type, std::uint32_t id, std::string_view handle) {
  return PacketBuilder(type).u32(id).string(handle).finish();
}

std::string build_open(std::uint32_t id, std::string_view path, std::uint32_t flags,
                       const FileAttributes& attributes) {
  return PacketBuilder(kOpen).u32(id).string(path).u32(flags).attributes(attributes).finish();
}

std::string build_read(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                       std::uint32_t length) {
  return PacketBuilder(kRead).u32(id).string(handle).u64(offset).u32(length).finish();
}

std::string build_write(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                        std::string_view data) {
  return PacketBuilder(kWrite).u32(id).string(handle).u64(offset).string(data).finish();
}

std::string build_mkdir(std::uint32_t id, std::string_view path) {
  // The empty attributes ask for no permissions, but the packet still needs their flags word.
  return PacketBuilder(kMkdir).u32(id).string(path).attributes({}).finish();
}

std::string build_setstat(std::uint32_t id, std::string_view path, const FileAttributes& attributes) {
  return PacketBuilder(kSetstat).u32(id).string(path).attributes(attributes).finish();
}

std::string build_extended(std::uint32_t id, std::string_view name) {
  return PacketBuilder(kExtended).u32(id).string(name).finish();
}

std::string build_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return PacketBuilder(kRename).u32(id).string(from).string(to).finish();
}

std::string build_posix_rename(std::uint32_t id, std::string_view from, std::string_view to) {
  return PacketBuilder(kExtended).u32(id).string("posix-rename@openssh.com").string(from).string(to).finish();
}

// Fields are read in wire order. Bytes behind the last known field are ignored, except in VERSION
// and EXTENDED_REPLY, which use up the whole packet.
Result<Reply> parse_reply(std::string_view packet) {
  Reader reader(packet);
  Reply reply;
  if (!reader.u8(reply.type) || !reader.u32(reply.id)) return AppError::sftp("truncated packet header");
  switch (reply.type) {
    case kVersion:
      while (!reader.at_end()) {
        std::string name, value;
        if (!reader.string(name) || !reader.string(value)) return malformed("version");
        reply.extensions.emplace_back(std::move(name), std::move(value));
      }
      return reply;
    case kStatus:
      if (!reader.u32(reply.status)) return malformed("status");
      // Version 3 servers may leave out the message and language tag.
      if (!reader.at_end()) {
        std::string language;
        if (!reader.string(reply.message) || !reader.string(language)) return malformed("status");
      }
      return reply;
    case kHandle:
    case kData:
      if (!reader.string(reply.bytes)) return malformed(reply.type == kHandle ? "handle" : "data");
      return reply;
    case kName: {
      std::uint32_t count;
      if (!reader.u32(count)) return malformed("name");
      // Each entry takes at least 12 bytes, which bounds a lying count.
      if (count > packet.size() / 12) return malformed("name");
      // The 12 bytes are two empty strings of four bytes each and a flags word. A packet of 120
      // bytes can thus announce at most 10 entries, which keeps this reserve in proportion to the
      // data received.
      reply.names.reserve(count);
      for (std::uint32_t i = 0; i < count; ++i) {
        NameEntry entry;
        if (!reader.string(entry.name) || !reader.string(entry.long_name) ||
            !reader.attributes(entry.attributes))
          return malformed("name");
        reply.names.push_back(std::move(entry));
      }
      return reply;
    }
    case kAttrs:
      if (!reader.attributes(reply.attributes)) return malformed("attributes");
      return reply;
    // Skips the type byte and the id. The header check above proved that these five bytes exist,
    // so substr() cannot throw; an empty payload gives an empty string.
    case kExtendedReply: reply.bytes.assign(packet.substr(5)); return reply;
    default: return AppError::sftp("unexpected packet type " + std::to_string(reply.type));
  }
}

Result<ServerLimits> parse_limits(std::string_view payload) {
  Reader reader(payload);
  ServerLimits limits;
  if (!reader.u64(limits.max_packet_length) || !reader.u64(limits.max_read_length) ||
      !reader.u64(limits.max_write_length) || !reader.u64(limits.max_open_handles))
    return AppError::sftp("malformed limits answer");
  return limits;
}

std::string build_statvfs(std::uint32_t id, std::string_view path) {
  return PacketBuilder(kExtended).u32(id).string("statvfs@openssh.com").string(path).finish();
}

Result<std::uint64_t> parse_statvfs_available(std::string_view payload) {
  Reader reader(payload);
  std::uint64_t block_size = 0, fragment_size = 0, blocks = 0, free_blocks = 0, available = 0;
  if (!reader.u64(block_size) || !reader.u64(fragment_size) || !reader.u64(blocks) ||
      !reader.u64(free_blocks) || !reader.u64(available))
    return AppError::sftp("malformed statvfs answer");
  // The count is in fragments; the block size steps in when the server sends a fragment size of
  // zero. Example: 1000 available at 4096 bytes give 4096000.
  return available * (fragment_size ? fragment_size : block_size);
}

// Moves the unread bytes to the front, which invalidates views from next(). Once all was read the
// buffer ends up empty, which lets append() take over a moved-in string.
void PacketFramer::drop_consumed() {
  if (start_ == 0) return;
  if (start_ == buffer_.size())
    buffer_.clear();
  else
    buffer_.erase(0, start_);
  start_ = 0;
}

// With 100 bytes buffered, the move waits until 51 are consumed, so many small packets do not each
// shift the rest. An incomplete packet consumes nothing; its length is read again on the next
// call.
Result<std::optional<std::string_view>> PacketFramer::next() {
  // Consumed bytes go once they outweigh what is left.
  if (start_ > buffer_.size() / 2) drop_consumed();
  const std::size_t available = buffer_.size() - start_;
  if (available < 4) return std::optional<std::string_view>();
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>(buffer_[start_ + i]);
  // Nothing is consumed here, so later calls fail the same way: after a wrong length, the start of
  // the next packet is unknown.
  if (length == 0 || length > kMaxIncomingPacket)
    return AppError::sftp("the server sent a packet of " + std::to_string(length) + " bytes");
  if (available - 4 < length) return std::optional<std::string_view>();
  // Goes through a string_view because buffer_.substr() would make a temporary string and leave
  // the view dangling.
  const std::string_view packet = std::string_view(buffer_).substr(start_ + 4, length);
  start_ += 4 + length;
  return std::optional<std::string_view>(packet);
}

std::string status_text(std::uint32_t code) {
  switch (code) {
    case kOk: return "success";
    case kEof: return "end of file";
    case kNoSuchFile: return "no such file";
    case kPermissionDenied: return "permission denied";
    case kFailure: return "failure";
    case kBadMessage: return "bad message";
    case kNoConnection: return "no connection";
    case kConnectionLost: return "connection lost";
    case kOpUnsupported: return "operation unsupported";
  }
  return "status " + std::to_string(code);
}

}  // namespace tolvanrik::sftp
