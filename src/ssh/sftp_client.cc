/*
 * Runs SFTP over one SSH channel with many requests outstanding at once. A request gets an id, is
 * filed as a waiter and queued as a packet; one task writes queued packets to the channel, a
 * second parses the incoming bytes and hands each answer to the waiter with its id, and a third
 * fails the session when an answer takes too long. These tasks and the callers meet in `Core`,
 * whose mutex guards the waiters and the failure state. `start` completes the version exchange
 * before anyone gets a client. The file operations build a packet, await its reply and check the
 * reply's type.
 */
#include "ssh/sftp_client.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/result.h"
#include "ssh/lost_connection.h"

namespace tolvanrik {

namespace {

// Completion as (error, values...) instead of an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Delivery = std::variant<sftp::Reply, AppError>;
using ReplyQueue = asio::experimental::concurrent_channel<void(std::error_code, Delivery)>;
using PacketQueue = asio::experimental::concurrent_channel<void(std::error_code, std::string)>;

// INIT carries no id; its VERSION answer is filed under this one.
constexpr std::uint32_t kVersionKey = 0;
// Once this many packets wait, `send` suspends its caller until the writer has taken some, which
// bounds the memory that queued WRITEs can hold.
constexpr std::size_t kQueuedPackets = 256;
// Packets written to the channel in one go, to spare the executor round trips.
constexpr std::size_t kWriteBatch = 256 << 10;
// Without the limits extension only 32 KiB requests are safe everywhere.
constexpr std::uint64_t kDefaultRequestSize = 32 << 10;
// Big WRITEs make some servers drop the session.
constexpr std::uint64_t kLargestWriteSize = 64 << 10;
// READs as large as the server allows, up to a chunk: every request costs the
// server's SFTP and SSH processes a round of work, so fewer of them let a
// server that is the bottleneck send faster.
constexpr std::uint64_t kLargestReadSize = 256 << 10;
// Room for the header, handle and offset of a READ/WRITE packet.
constexpr std::uint64_t kRequestOverhead = 1024;

// `start` records only the names listed here, so `has_extension` answers false for anything else a
// server offers. `std::less<>` allows lookups by string_view without building a string.
const std::set<std::string, std::less<>> kKnownExtensions = {
    "hardlink@openssh.com",    "fsync@openssh.com",  "statvfs@openssh.com",
    "expand-path@openssh.com", "limits@openssh.com", "posix-rename@openssh.com"};

}  // namespace

// One request's place to receive its answer. The queue holds one delivery, so an answer that
// arrives before the caller awaits it is kept. One slot is enough because `deliver` and `fail`
// both take the entry out of `waiting_` under the mutex before sending to it, so only one of them
// can reach it.
struct SftpClient::PendingReply {
  PendingReply(asio::any_io_executor executor, std::uint32_t id)
      : queue(std::move(executor), 1), id(id), sent_at(std::chrono::steady_clock::now()) {}
  ReplyQueue queue;
  std::uint32_t id;
  // Taken when the waiter is created, before the packet is queued, so time spent in the packet
  // queue counts towards both the time-out and the measured round trip.
  std::chrono::steady_clock::time_point sent_at;
};

// The state shared by the client and its background tasks. The reader and writer hold strong
// references, so it outlives the `SftpClient` until both have ended; the watcher holds a weak one
// and never prolongs its life.
class SftpClient::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<SessionChannel> channel, asio::any_io_executor executor, SftpOptions options)
      : channel_(std::move(channel)),
        executor_(executor),
        options_(options),
        packets_(executor, kQueuedPackets) {}

  // Separate from the constructor because `shared_from_this` works only once a shared_ptr owns the
  // object. It has to run before the first `send`, as nothing else drains the packet queue or
  // delivers answers.
  void start_tasks() {
    asio::co_spawn(executor_, write_loop(shared_from_this()), asio::detached);
    asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
    asio::co_spawn(executor_, watch_loop(weak_from_this(), executor_), asio::detached);
  }

  // Registers a waiter under a fresh id (or `fixed_id`) and queues the packet.
  asio::awaitable<Result<std::shared_ptr<PendingReply>>> send(std::function<std::string(std::uint32_t)> build,
                                                              std::optional<std::uint32_t> fixed_id = {}) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<PendingReply> pending;
    {
      std::lock_guard lock(mutex_);
      // Checked under the same lock that registers the waiter. Otherwise `fail` could empty
      // `waiting_` in between, and a waiter added afterwards would miss the failure.
      if (failed_) co_return AppError::sftp(failure_);
      std::uint32_t id = fixed_id.value_or(0);
      if (!fixed_id) {
        // The counter wraps from 4294967295 to 0, so the loop skips 0, which belongs to the
        // VERSION answer, and any id still waiting from before the wrap.
        do id = next_id_++;
        while (id == kVersionKey || waiting_.count(id));
      }
      pending = std::make_shared<PendingReply>(executor, id);
      // Registered before the packet is queued: a quick answer would otherwise find no waiter in
      // `deliver` and be dropped.
      waiting_[id] = pending;
    }
    auto [error] = co_await packets_.async_send(std::error_code(), build(pending->id), kAsTuple);
    // The queue was closed or the wait was cancelled, so the packet did not go out. The waiter is
    // removed, or `overdue` would later fail the session over a request the server never saw.
    if (error) {
      forget(pending->id);
      co_return AppError::sftp(failure_text());
    }
    co_return pending;
  }

  // Sends without waiting for any answer (a close nobody waits for).
  void send_detached(std::string packet) {
    // `packet` is passed as an lvalue so that it is still whole if the queue is full and the
    // coroutine below has to take it. That coroutine holds `self`, which keeps the queue alive
    // until the send completes.
    if (!packets_.try_send(std::error_code(), packet))
      asio::co_spawn(
          executor_,
          [self = shared_from_this(), packet = std::move(packet)]() -> asio::awaitable<void> {
            (void)co_await self->packets_.async_send(std::error_code(), packet, kAsTuple);
          },
          asio::detached);
  }

  // Picks an id without registering a waiter, for packets whose answer is of no interest.
  // `deliver` finds nothing under that id and drops the answer, and `overdue` does not time it.
  std::uint32_t reserve_id() {
    std::lock_guard lock(mutex_);
    std::uint32_t id;
    do id = next_id_++;
    while (id == kVersionKey || waiting_.count(id));
    return id;
  }

  // A request left unanswered too long fails the session (see watch_loop),
  // and with it this wait.
  asio::awaitable<Result<sftp::Reply>> receive(std::shared_ptr<PendingReply> pending) {
    auto [error, delivery] = co_await pending->queue.async_receive(kAsTuple);
    if (error) co_return AppError::sftp(failure_text());
    if (auto* failure = std::get_if<AppError>(&delivery)) co_return std::move(*failure);
    co_return std::get<sftp::Reply>(std::move(delivery));
  }

  void forget(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    waiting_.erase(id);
  }

  // Fails every waiting and later request; the first reason stays.
  void fail(std::string reason) {
    std::map<std::uint32_t, std::shared_ptr<PendingReply>> waiting;
    {
      std::lock_guard lock(mutex_);
      // Later calls return here. One failure often triggers others, such as the Closed event that
      // follows a failed write, and those must not hide the first cause.
      if (failed_) return;
      failed_ = true;
      failure_ = std::move(reason);
      waiting.swap(waiting_);
    }
    // Waiters are notified from the swapped-out map, after the mutex is released. Reading
    // `failure_` here without the lock works because it is written once, by the call that set
    // `failed_`.
    for (auto& [id, pending] : waiting)
      (void)pending->queue.try_send(std::error_code(), Delivery(AppError::sftp(failure_)));
    // Closing the queue ends the write loop and wakes senders that were suspended on a full queue;
    // they then report `failure_text`.
    packets_.close();
  }

  // The last holder went away: the writer ends and closes the channel.
  void release() { packets_.close(); }

  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  std::string failure_text() const {
    std::lock_guard lock(mutex_);
    // The queue can also be closed by `release` with no failure recorded, in which case the
    // general text stands in.
    return failed_ ? failure_ : std::string(kSftpSessionClosed);
  }

  std::chrono::microseconds fastest_round_trip() const {
    std::lock_guard lock(mutex_);
    return fastest_;
  }

  const SftpOptions& options() const { return options_; }
  // `limits`, `has_limits` and `extensions` are written only by `start`, before it returns the
  // client, and merely read afterwards. That is why they need no lock; changing them later would.
  sftp::ServerLimits limits;
  bool has_limits = false;
  std::set<std::string, std::less<>> extensions;

 private:
  // The only place that writes to the channel, so packets leave whole and in queue order. Closing
  // the channel on the way out also ends the read loop, whose `next` then yields a Closed event.
  static asio::awaitable<void> write_loop(std::shared_ptr<Core> self) {
    while (true) {
      auto [error, packet] = co_await self->packets_.async_receive(kAsTuple);
      if (error) break;
      std::string batch = std::move(packet);
      // The size is tested before each packet is added, so a batch can exceed the limit by one
      // packet: at 255 KiB a further 64 KiB WRITE still joins, giving about 319 KiB.
      while (batch.size() < kWriteBatch &&
             self->packets_.try_receive([&](std::error_code code, std::string more) {
               if (!code) batch += more;
             })) {
      }
      Status written = co_await self->channel_->write(std::move(batch));
      if (!written) {
        self->fail(written.error().inner());
        break;
      }
    }
    (void)co_await self->channel_->close();
  }

  // One timer per session looks for requests that the server leaves
  // unanswered, instead of a timer raced against every single answer.
  static asio::awaitable<void> watch_loop(std::weak_ptr<Core> weak, asio::any_io_executor executor) {
    std::chrono::milliseconds tick;
    {
      // The strong reference lives only in this block, and the one in the loop below only for a
      // single check, so the sleeping timer does not keep a released session alive.
      auto self = weak.lock();
      if (!self) co_return;
      // An eighth of the shorter time-out, kept between 10 ms and 1 s: 4 s gives a 500 ms tick,
      // while 20 s would give 2.5 s and is cut to 1 s. A late request is noticed up to about one
      // tick after its limit.
      tick = std::clamp(std::min(self->options_.start_timeout, self->options_.request_timeout) / 8,
                        std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    }
    asio::steady_timer timer(executor);
    while (true) {
      timer.expires_after(tick);
      (void)co_await timer.async_wait(kAsTuple);
      auto self = weak.lock();
      if (!self || self->failed()) co_return;
      if (auto late = self->overdue()) {
        // A server that leaves a request unanswered this long is not coming back.
        self->fail("the server did not answer within " + std::to_string(late->count() / 1000) + " s");
        co_return;
      }
    }
  }

  // The time-out of the oldest request that is waiting past it.
  std::optional<std::chrono::milliseconds> overdue() const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // The scan goes in id order and stops at the first request past its limit. Which one is found
    // affects only the number in the message, since any late request fails the whole session.
    for (const auto& [id, pending] : waiting_) {
      const auto timeout = id == kVersionKey ? options_.start_timeout : options_.request_timeout;
      if (now - pending->sent_at > timeout) return timeout;
    }
    return std::nullopt;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Core> self) {
    sftp::PacketFramer framer;
    while (true) {
      ChannelEvent event = co_await self->channel_->next();
      if (event.kind == ChannelEvent::Kind::Closed || event.kind == ChannelEvent::Kind::Eof) {
        self->fail(event.text.empty() ? std::string(kSftpChannelClosedByServer) : event.text);
        break;
      }
      if (event.kind != ChannelEvent::Kind::Data) continue;  // the server's standard error
      framer.append(std::move(event.bytes));
      bool broken = false;
      // One Data event may carry several packets or just part of one, so the framer is drained
      // until it has no complete packet left; the remainder waits for the next event.
      while (true) {
        auto packet = framer.next();
        if (!packet) {
          // After a framing or parsing error the stream's packet boundaries can't be relied on, so
          // the session fails instead of skipping ahead.
          self->fail(packet.error().inner());
          broken = true;
          break;
        }
        if (!*packet) break;
        auto reply = sftp::parse_reply(**packet);
        if (!reply) {
          self->fail(reply.error().inner());
          broken = true;
          break;
        }
        self->deliver(std::move(*reply));
      }
      if (broken) break;
    }
    // Keep the channel until the writer is done with it.
    self->release();
  }

  void deliver(sftp::Reply reply) {
    // A VERSION packet carries the protocol version in `id`. Without this mapping, version 3 would
    // be looked up as the answer to request 3.
    const std::uint32_t key = reply.type == sftp::kVersion ? kVersionKey : reply.id;
    std::shared_ptr<PendingReply> pending;
    {
      std::lock_guard lock(mutex_);
      auto found = waiting_.find(key);
      if (found == waiting_.end()) return;  // nobody waits any more (a detached close)
      pending = std::move(found->second);
      waiting_.erase(found);
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - pending->sent_at);
      // Zero means nothing has been measured yet, so a measured time is raised to at least 1 µs to
      // stay distinct from it.
      if (fastest_.count() == 0 || took < fastest_) fastest_ = std::max(took, std::chrono::microseconds(1));
    }
    (void)pending->queue.try_send(std::error_code(), Delivery(std::move(reply)));
  }

  std::shared_ptr<SessionChannel> channel_;
  asio::any_io_executor executor_;
  SftpOptions options_;
  PacketQueue packets_;

  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<PendingReply>> waiting_;
  std::uint32_t next_id_ = 1;
  bool failed_ = false;
  std::string failure_;
  std::chrono::microseconds fastest_{0};
};

AppError status_error(const sftp::Reply& reply) {
  return AppError::sftp(reply.message.empty() ? sftp::status_text(reply.status) : reply.message);
}

AppError unexpected_reply(const sftp::Reply& reply) {
  if (reply.type == sftp::kStatus) return status_error(reply);
  return AppError::sftp("unexpected answer of type " + std::to_string(reply.type));
}

asio::awaitable<Result<std::shared_ptr<SftpClient>>> SftpClient::start(
    std::shared_ptr<SessionChannel> channel, SftpOptions options) {
  auto core = std::make_shared<Core>(std::move(channel), co_await asio::this_coro::executor, options);
  core->start_tasks();
  // Created before the first request so that every early return below destroys it; its destructor
  // closes the packet queue, and the tasks wind down.
  auto client = std::make_shared<SftpClient>(core);

  auto init = [](std::uint32_t) { return sftp::build_init(3); };
  auto sent = co_await core->send(init, kVersionKey);
  if (!sent) co_return std::move(sent).error();
  auto version = co_await core->receive(*sent);
  if (!version) {
    co_return AppError::sftp("the server did not start an SFTP session (" + version.error().inner() + ")");
  }
  if (version->type != sftp::kVersion) co_return unexpected_reply(*version);
  if (version->id < 3)
    co_return AppError::sftp("the server speaks SFTP version " + std::to_string(version->id));
  for (const auto& [name, value] : version->extensions)
    if (kKnownExtensions.count(name)) core->extensions.insert(name);

  if (core->extensions.count("limits@openssh.com")) {
    auto ask_limits = [](std::uint32_t id) { return sftp::build_extended(id, "limits@openssh.com"); };
    CO_TRY(auto answer, co_await client->call(ask_limits));
    if (answer.type != sftp::kExtendedReply) co_return unexpected_reply(answer);
    CO_TRY(core->limits, sftp::parse_limits(answer.bytes));
    core->has_limits = true;
  }
  co_return client;
}

SftpClient::~SftpClient() { core_->release(); }

bool SftpClient::usable() const { return !core_->failed(); }

std::chrono::microseconds SftpClient::fastest_round_trip() const { return core_->fastest_round_trip(); }

bool SftpClient::has_extension(std::string_view name) const { return core_->extensions.count(name) != 0; }

std::optional<std::uint32_t> SftpClient::new_file_permissions() const {
  const std::int64_t known = new_file_permissions_.load();
  if (known < 0) return std::nullopt;
  return static_cast<std::uint32_t>(known);
}

void SftpClient::learn_new_file_permissions(std::uint32_t permissions) {
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100644 becomes
  // 0644. The result is never negative, so it can't be mistaken for "not known".
  new_file_permissions_.store(permissions & 07777);
}

const sftp::ServerLimits& SftpClient::limits() const { return core_->limits; }

namespace {

// The smallest of our own ceiling, the server's length limit and its packet limit less the
// overhead. A limit of 0 counts as not stated. With a 262144-byte packet limit and a 261120-byte
// read limit, reads get 261120 bytes, and writes stay at 65536 if the server's write limit is no
// lower.
std::uint32_t request_size(const sftp::ServerLimits& limits, bool has_limits, std::uint64_t length_limit,
                           std::uint64_t largest) {
  if (!has_limits) return kDefaultRequestSize;
  std::uint64_t size = largest;
  if (length_limit) size = std::min(size, length_limit);
  if (limits.max_packet_length > kRequestOverhead)
    size = std::min(size, limits.max_packet_length - kRequestOverhead);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(size, 1));
}

}  // namespace

std::uint32_t SftpClient::read_request_size() const {
  return request_size(core_->limits, core_->has_limits, core_->limits.max_read_length, kLargestReadSize);
}

std::uint32_t SftpClient::write_request_size() const {
  return request_size(core_->limits, core_->has_limits, core_->limits.max_write_length, kLargestWriteSize);
}

asio::awaitable<Result<std::shared_ptr<SftpClient::PendingReply>>> SftpClient::send(
    std::function<std::string(std::uint32_t)> build) {
  return core_->send(std::move(build));
}

asio::awaitable<Result<sftp::Reply>> SftpClient::receive(std::shared_ptr<PendingReply> pending) {
  return core_->receive(std::move(pending));
}

asio::awaitable<Result<sftp::Reply>> SftpClient::call(std::function<std::string(std::uint32_t)> build) {
  CO_TRY(auto pending, co_await send(std::move(build)));
  co_return co_await receive(std::move(pending));
}

asio::awaitable<Status> SftpClient::call_for_status(std::function<std::string(std::uint32_t)> build) {
  CO_TRY(auto reply, co_await call(std::move(build)));
  if (reply.type == sftp::kStatus && reply.status == sftp::kOk) co_return ok_status();
  co_return unexpected_reply(reply);
}

asio::awaitable<Result<sftp::FileAttributes>> SftpClient::call_for_attributes(
    std::function<std::string(std::uint32_t)> build) {
  CO_TRY(auto reply, co_await call(std::move(build)));
  if (reply.type != sftp::kAttrs) co_return unexpected_reply(reply);
  co_return reply.attributes;
}

asio::awaitable<Result<std::string>> SftpClient::call_for_name(
    std::function<std::string(std::uint32_t)> build) {
  CO_TRY(auto reply, co_await call(std::move(build)));
  if (reply.type != sftp::kName) co_return unexpected_reply(reply);
  if (reply.names.empty()) co_return AppError::sftp("the server answered no name");
  co_return std::move(reply.names.front().name);
}

asio::awaitable<Result<std::string>> SftpClient::realpath(std::string path) {
  // This is no coroutine, so its parameters are gone once it returns the awaitable. The lambda
  // therefore captures `path` by value; a reference would dangle by the time the packet is built.
  // The other one-line operations depend on the same thing.
  return call_for_name(
      [path](std::uint32_t id) { return sftp::build_path_request(sftp::kRealpath, id, path); });
}

asio::awaitable<Result<sftp::FileAttributes>> SftpClient::stat(std::string path) {
  return call_for_attributes(
      [path](std::uint32_t id) { return sftp::build_path_request(sftp::kStat, id, path); });
}

asio::awaitable<Result<sftp::FileAttributes>> SftpClient::lstat(std::string path) {
  return call_for_attributes(
      [path](std::uint32_t id) { return sftp::build_path_request(sftp::kLstat, id, path); });
}

asio::awaitable<Result<std::string>> SftpClient::readlink(std::string path) {
  return call_for_name(
      [path](std::uint32_t id) { return sftp::build_path_request(sftp::kReadlink, id, path); });
}

asio::awaitable<Status> SftpClient::mkdir(std::string path) {
  return call_for_status([path](std::uint32_t id) { return sftp::build_mkdir(id, path); });
}

asio::awaitable<Status> SftpClient::setstat(std::string path, sftp::FileAttributes attributes) {
  return call_for_status(
      [path, attributes](std::uint32_t id) { return sftp::build_setstat(id, path, attributes); });
}

asio::awaitable<Status> SftpClient::remove(std::string path) {
  return call_for_status(
      [path](std::uint32_t id) { return sftp::build_path_request(sftp::kRemove, id, path); });
}

// Returns the server's opaque handle, which stays open on the server until the caller passes it to
// `close` or `close_detached`.
asio::awaitable<Result<std::string>> SftpClient::open(std::string path, std::uint32_t flags,
                                                      sftp::FileAttributes attributes) {
  // Lambdas are named before a co_await: g++ 12 destroys a capturing lambda
  // written inside the awaited expression twice.
  auto build = [path, flags, attributes](std::uint32_t id) {
    return sftp::build_open(id, path, flags, attributes);
  };
  CO_TRY(auto reply, co_await call(build));
  if (reply.type != sftp::kHandle) co_return unexpected_reply(reply);
  co_return std::move(reply.bytes);
}

asio::awaitable<Status> SftpClient::rename_over(std::string from, std::string to) {
  if (has_extension("posix-rename@openssh.com")) {
    auto posix = [from, to](std::uint32_t id) { return sftp::build_posix_rename(id, from, to); };
    co_return co_await call_for_status(posix);
  }
  auto plain = [from, to](std::uint32_t id) { return sftp::build_rename(id, from, to); };
  auto renamed = co_await call_for_status(plain);
  if (renamed) co_return renamed;
  // With no target to be found, the plain rename failed for some other reason, and that first
  // error is the one to report. `lstat` also finds a symbolic link whose own target is missing.
  if (!co_await lstat(to)) co_return renamed;
  // A plain rename never replaces: the old file steps aside under a name
  // of its own beside it, and goes only once the new one is in its place.
  const std::string_view part = ".part";
  // The name comes from `from`, not `to`: "dir/a.txt.part" gives "dir/a.txt.old", and a source
  // without the suffix, "b", gives "b.old".
  const std::string aside =
      (from.ends_with(part) ? from.substr(0, from.size() - part.size()) : from) + ".old";
  auto step_aside = [to, aside](std::uint32_t id) { return sftp::build_rename(id, to, aside); };
  CO_TRY_STATUS(co_await call_for_status(step_aside));
  auto placed = co_await call_for_status(plain);
  // The target name is vacant at this point, so the old file is moved back before the error is
  // returned. The caller sees why the placement failed, not how the move back went.
  if (!placed) {
    auto back = [to, aside](std::uint32_t id) { return sftp::build_rename(id, aside, to); };
    (void)co_await call_for_status(back);
    co_return placed;
  }
  (void)co_await remove(aside);
  co_return ok_status();
}

asio::awaitable<Result<std::uint64_t>> SftpClient::available_bytes(std::string path) {
  if (!has_extension("statvfs@openssh.com")) co_return AppError::sftp("the server does not tell free space");
  auto build = [path](std::uint32_t id) { return sftp::build_statvfs(id, path); };
  CO_TRY(auto reply, co_await call(build));
  if (reply.type != sftp::kExtendedReply) co_return unexpected_reply(reply);
  co_return sftp::parse_statvfs_available(reply.bytes);
}

asio::awaitable<Status> SftpClient::close(std::string handle) {
  return call_for_status(
      [handle](std::uint32_t id) { return sftp::build_handle_request(sftp::kClose, id, handle); });
}

void SftpClient::close_detached(std::string handle) {
  if (core_->failed()) return;
  core_->send_detached(sftp::build_handle_request(sftp::kClose, core_->reserve_id(), handle));
}

asio::awaitable<Result<std::vector<sftp::NameEntry>>> SftpClient::list_directory(std::string path) {
  auto open_directory = [path](std::uint32_t id) {
    return sftp::build_path_request(sftp::kOpendir, id, path);
  };
  CO_TRY(auto opened, co_await call(open_directory));
  if (opened.type != sftp::kHandle) co_return unexpected_reply(opened);
  const std::string handle = std::move(opened.bytes);
  std::vector<sftp::NameEntry> entries;
  // Errors inside the loop are stored here instead of being returned at once, so that the
  // directory handle is closed on every path. Entries read before an error are discarded.
  Result<Unit> outcome = ok_status();
  // Capturing `handle` by reference works because it lives in this coroutine's frame, which
  // outlasts each awaited call.
  auto read_directory = [&handle](std::uint32_t id) {
    return sftp::build_handle_request(sftp::kReaddir, id, handle);
  };
  while (true) {
    auto batch = co_await call(read_directory);
    if (!batch) {
      outcome = std::move(batch).error();
      break;
    }
    // Each READDIR answer brings a batch of names; the end of the directory arrives as an EOF
    // status and is the normal way out of the loop.
    if (batch->type == sftp::kStatus && batch->status == sftp::kEof) break;
    if (batch->type != sftp::kName) {
      outcome = unexpected_reply(*batch);
      break;
    }
    for (auto& entry : batch->names) entries.push_back(std::move(entry));
  }
  (void)co_await close(handle);
  if (!outcome) co_return std::move(outcome).error();
  co_return entries;
}

}  // namespace tolvanrik
