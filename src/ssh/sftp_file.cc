/*
 * Moves one remote file's contents through an SftpClient with several requests under way. The
 * reader's read() has fill() top up a queue of READ requests, then awaits the oldest and joins the
 * answers into a chunk; surplus bytes wait in carry_ for the next call. The writer's write() sends
 * pieces and collects the oldest answers once too many bytes are waiting, and finish() collects
 * the rest and closes. Queues and offsets have no lock, so calls on one object must not overlap.
 */
#include "ssh/sftp_file.h"

#include "lib/result.h"

namespace tolvanrik {

RemoteFileReader::RemoteFileReader(std::shared_ptr<SftpClient> client, std::string handle,
                                   std::uint64_t limit, std::optional<std::uint64_t> expected_size)
    : client_(std::move(client)), handle_(std::move(handle)), limit_(limit), expected_size_(expected_size) {}

RemoteFileReader::~RemoteFileReader() {
  if (!closed_) client_->close_detached(handle_);
}

// Call it before the first read(): it moves the offset but leaves queued requests alone. `index`
// must be below `count`.
void RemoteFileReader::read_stripes(std::uint64_t size, std::uint64_t count, std::uint64_t index) {
  stripe_size_ = size;
  stripe_count_ = count;
  stripe_index_ = index;
  next_offset_ = index * size;
}

asio::awaitable<Status> RemoteFileReader::fill() {
  // Stripes can lower this: a stripe of 120 with a cap of 50 needs 3 requests, so each asks for 40
  // instead of 50, 50 and 20.
  std::uint64_t size = client_->read_request_size();
  // Requests that split a stripe evenly, not a large one and a scrap.
  if (stripe_size_ && size < stripe_size_) size = stripe_size_ / ((stripe_size_ + size - 1) / size);
  // At least one, because a request size above kReadAheadBytes would give zero; nothing would be
  // sent, and read() would look as if the file had ended.
  const std::uint64_t depth = std::max<std::uint64_t>(1, kReadAheadBytes / size);
  while (!at_end_ && in_flight_.size() < depth && next_offset_ < limit_) {
    std::uint64_t wanted = size;
    if (stripe_size_) {
      // On to the start of this reader's next stripe, and never past its end.
      const std::uint64_t stripe = next_offset_ / stripe_size_;
      // Stripes to jump over; zero means the offset is already in an own one. Adding the count
      // first keeps the unsigned difference from wrapping. Example: size 100, count 3, index 1,
      // offset 200: (1 + 3 - 2) % 3 = 2, so the offset becomes 400.
      const std::uint64_t skip = (stripe_index_ + stripe_count_ - stripe % stripe_count_) % stripe_count_;
      if (skip) next_offset_ = (stripe + skip) * stripe_size_;
      if (next_offset_ >= limit_) break;
      wanted = std::min(wanted, stripe_size_ - next_offset_ % stripe_size_);
    }
    wanted = std::min(wanted, limit_ - next_offset_);
    if (expected_size_) {
      // Up to the expected end, then one request that should meet the end.
      if (next_offset_ < *expected_size_)
        wanted = std::min(wanted, *expected_size_ - next_offset_);
      else if (next_offset_ > *expected_size_ && !in_flight_.empty())
        break;
    }
    const auto length = static_cast<std::uint32_t>(wanted);
    const std::uint64_t offset = next_offset_;
    auto build = [this, offset, length](std::uint32_t id) {
      return sftp::build_read(id, handle_, offset, length);
    };
    CO_TRY(auto pending, co_await client_->send(build));
    in_flight_.push_back({std::move(pending), offset, length});
    next_offset_ += length;
  }
  co_return ok_status();
}

asio::awaitable<Result<std::string>> RemoteFileReader::read(std::size_t max) {
  std::string out = std::move(carry_);
  // A moved-from string may still hold bytes, which would then be delivered twice.
  carry_.clear();
  bool reserved = false;
  while (out.size() < max) {
    CO_TRY_STATUS(co_await fill());
    if (in_flight_.empty()) break;
    InFlight front = std::move(in_flight_.front());
    in_flight_.pop_front();
    CO_TRY(auto reply, co_await client_->receive(front.pending));
    if (reply.type == sftp::kStatus && reply.status == sftp::kEof) {
      // Every later request lies beyond the end as well.
      at_end_ = true;
      in_flight_.clear();
      break;
    }
    if (reply.type != sftp::kData) co_return unexpected_reply(reply);
    if (reply.bytes.size() > front.length)
      co_return AppError::sftp("the server answered more bytes than asked for");
    if (reply.bytes.size() < front.length) {
      out += reply.bytes;
      // Usually the end of the file: the next request, already on its way,
      // then meets it. Else the gap is asked for again from where it stopped.
      if (!in_flight_.empty() && in_flight_.front().offset == front.offset + front.length) {
        CO_TRY(auto next, co_await client_->receive(in_flight_.front().pending));
        if (next.type == sftp::kStatus && next.status == sftp::kEof) {
          at_end_ = true;
          in_flight_.clear();
          break;
        }
      }
      in_flight_.clear();
      // Example: 1000 bytes asked for at offset 0 bring 600. The queued requests start at 1000 or
      // later, so they are dropped and reading resumes at 600, which keeps the bytes in order.
      next_offset_ = front.offset + reply.bytes.size();
      expected_size_.reset();
      continue;
    }
    // The file is longer than expected: read ahead in full from here on.
    if (expected_size_ && front.offset >= *expected_size_) expected_size_.reset();
    if (out.empty() && reply.bytes.size() >= max) {
      out = std::move(reply.bytes);
      continue;
    }
    // A chunk of several answers is copied once, not regrown along the way.
    if (!reserved) {
      // A small file does not get a whole chunk's room.
      std::uint64_t room = max;
      if (expected_size_ && *expected_size_ > front.offset)
        room = std::min<std::uint64_t>(room, out.size() + (*expected_size_ - front.offset));
      out.reserve(static_cast<std::size_t>(room));
      reserved = true;
    }
    out += reply.bytes;
  }
  // Example: with a `max` of 50000, two answers of 32768 bytes make 65536, so 15536 are carried
  // over.
  if (out.size() > max) {
    carry_ = out.substr(max);
    out.resize(max);
  }
  co_return out;
}

asio::awaitable<Status> RemoteFileReader::close() {
  // Set before the wait, so the destructor sends no second close even when this one fails.
  closed_ = true;
  in_flight_.clear();
  co_return co_await client_->close(handle_);
}

RemoteFileWriter::RemoteFileWriter(std::shared_ptr<SftpClient> client, std::string handle)
    : client_(std::move(client)), handle_(std::move(handle)) {}

RemoteFileWriter::~RemoteFileWriter() {
  if (!closed_) client_->close_detached(handle_);
}

asio::awaitable<Status> RemoteFileWriter::collect_one() {
  auto [pending, length] = std::move(in_flight_.front());
  in_flight_.pop_front();
  // Needs a non-empty queue. The count drops together with the entry, before the wait, so both
  // still agree when the answer is a failure.
  in_flight_bytes_ -= length;
  CO_TRY(auto reply, co_await client_->receive(std::move(pending)));
  if (reply.type == sftp::kStatus && reply.status == sftp::kOk) co_return ok_status();
  co_return unexpected_reply(reply);
}

asio::awaitable<Status> RemoteFileWriter::write_at(std::uint64_t offset, std::string_view data) {
  offset_ = offset;
  return write(data);
}

asio::awaitable<Status> RemoteFileWriter::write(std::string_view data) {
  const std::size_t size = client_->write_request_size();
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, size);
    const std::uint64_t offset = offset_;
    auto build = [this, piece, offset](std::uint32_t id) {
      return sftp::build_write(id, handle_, offset, piece);
    };
    CO_TRY(auto pending, co_await client_->send(build));
    in_flight_.emplace_back(std::move(pending), piece.size());
    in_flight_bytes_ += piece.size();
    // Advances on sending, not on the answer, so after a failure offset() may lie beyond what the
    // server stored.
    offset_ += piece.size();
    data.remove_prefix(piece.size());
    while (in_flight_bytes_ > kWriteBehindBytes) CO_TRY_STATUS(co_await collect_one());
  }
  co_return ok_status();
}

asio::awaitable<Status> RemoteFileWriter::finish() {
  while (!in_flight_.empty()) CO_TRY_STATUS(co_await collect_one());
  // Reached once all answers were good. After a failed one the flag stays false, and the
  // destructor still closes the handle.
  closed_ = true;
  co_return co_await client_->close(handle_);
}

}  // namespace tolvanrik
