/*
 * Keeps several remote files moving at once over SFTP while bounding how many are open. For
 * reading, files are opened and their first chunks fetched ahead by detached coroutines, and the
 * consumer takes the results in index order; each take moves the window on and starts more. For
 * writing, small files are replaced in the background, with a channel counting the places in use,
 * and the first failure is kept for the caller. Both keep their state in a shared_ptr that the
 * coroutines also hold, so it outlives the owning object while work is running.
 */
#include "ssh/transfer_pipeline.h"

#include <limits>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "lib/result.h"
#include "ssh/sftp_session.h"
#include "ssh/transfer_progress.h"
#include "ssh/transfer_remote_target.h"

namespace tolvanrik {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
using Delivery = std::shared_ptr<Result<PrefetchedFile>>;
using DeliveryQueue = asio::experimental::concurrent_channel<void(std::error_code, Delivery)>;
using Slots = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

}  // namespace

// Must be owned by a shared_ptr, since fetches and slots keep it alive through shared_from_this.
// The mutex is not recursive: nothing that may drop a slot or start a file can run while it is
// held.
struct RemotePrefetch::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<SftpClient> session, std::vector<Source> files, std::size_t chunk,
        asio::any_io_executor executor)
      : session(std::move(session)),
        files(std::move(files)),
        chunk(chunk),
        executor(executor),
        deliveries(this->files.size()) {}

  // Starts the next files while the limits allow; the file asked for next
  // always starts.
  void start_more() {
    std::vector<std::size_t> starting;
    {
      std::lock_guard lock(mutex);
      // Testing `next_start <= taken` first also keeps the unsigned `next_start - taken` from
      // wrapping. The byte limit is checked before a file's size is added, so the last file
      // started may overshoot it.
      while (
          !stopped && next_start < files.size() && open_count < kMaxOpenFiles &&
          (next_start <= taken || (bytes_ahead < kPrefetchBytes && next_start - taken <= kPrefetchFiles))) {
        ++open_count;
        bytes_ahead += files[next_start].size;
        // Made as each file starts, not for all files up front.
        deliveries[next_start] = std::make_unique<DeliveryQueue>(executor, 1);
        starting.push_back(next_start++);
      }
    }
    // Spawned after the lock is released, because each fetch takes the same mutex.
    for (std::size_t index : starting)
      asio::co_spawn(executor, fetch(shared_from_this(), index), asio::detached);
  }

  void release_open() {
    {
      std::lock_guard lock(mutex);
      --open_count;
    }
    start_more();
  }

  // Held while a handle is open; gives its place back when dropped.
  std::shared_ptr<void> open_slot() {
    // A shared_ptr runs its deleter even for a null pointer, so the place is given back when the
    // last copy goes.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->release_open(); });
  }

  static asio::awaitable<void> fetch(std::shared_ptr<State> self, std::size_t index) {
    auto slot = self->open_slot();
    auto outcome = std::make_shared<Result<PrefetchedFile>>(co_await self->open_and_read(index, slot));
    // Unless the outcome carries a copy, this is the last one and its deleter locks the mutex, so
    // it must go before the lock below.
    slot.reset();
    // Declared after `outcome`, so it is released first: an undelivered outcome may drop a slot,
    // which needs the mutex.
    std::lock_guard lock(self->mutex);
    // After a stop nobody takes it; it goes when this frame ends.
    if (!self->stopped) (void)self->deliveries[index]->try_send(std::error_code(), std::move(outcome));
  }

  asio::awaitable<Result<PrefetchedFile>> open_and_read(std::size_t index,
                                                        const std::shared_ptr<void>& slot) {
    if (is_stopped()) co_return cancelled_error();
    const Source& file = files[index];
    // A skipped file still delivers an empty result, so indexes match the caller's list and take()
    // does not wait in vain.
    if (file.skip) co_return PrefetchedFile{};
    CO_TRY(auto handle, co_await session->open(file.path, sftp::kOpenRead));
    auto reader = std::make_shared<RemoteFileReader>(session, std::move(handle),
                                                     std::numeric_limits<std::uint64_t>::max(), file.size);
    auto first = co_await reader->read(chunk);
    if (!first) co_return as_io_error(std::move(first).error());
    PrefetchedFile prefetched{std::move(*first), nullptr, nullptr};
    // What waits to be taken holds no more than its bytes.
    if (prefetched.first.capacity() > 2 * prefetched.first.size() + 64) prefetched.first.shrink_to_fit();
    // A short first chunk is the whole file: the handle closes now (its close
    // goes out before any later open on this session).
    if (prefetched.first.size() == chunk) {
      // A file that ends exactly at the chunk size also keeps its reader; only a further read can
      // show the end.
      prefetched.rest = std::move(reader);
      // The copy keeps the file counted as open for as long as the consumer holds the result.
      prefetched.open_slot = slot;
    }
    co_return prefetched;
  }

  bool is_stopped() {
    std::lock_guard lock(mutex);
    return stopped;
  }

  void stop() {
    std::vector<Delivery> dropped;
    {
      std::lock_guard lock(mutex);
      // From here start_more starts nothing and fetch delivers nothing, so the queues are drained
      // for good.
      stopped = true;
      for (auto& queue : deliveries)
        if (queue)
          (void)queue->try_receive(
              [&](std::error_code, Delivery delivery) { dropped.push_back(std::move(delivery)); });
    }
    // Dropped here, outside the lock: their slots take it.
  }

  const std::shared_ptr<SftpClient> session;
  const std::vector<Source> files;
  const std::size_t chunk;
  asio::any_io_executor executor;
  // One entry per file, null before the file starts and again once its result is taken.
  std::vector<std::unique_ptr<DeliveryQueue>> deliveries;

  mutable std::mutex mutex;
  std::size_t next_start = 0, taken = 0, open_count = 0;
  // Sizes of the started files, less those that take() has moved past.
  std::uint64_t bytes_ahead = 0;
  bool stopped = false;
};

RemotePrefetch::RemotePrefetch(asio::any_io_executor executor, std::shared_ptr<SftpClient> session,
                               std::vector<Source> files, std::size_t chunk)
    : state_(std::make_shared<State>(std::move(session), std::move(files), chunk, std::move(executor))) {}

RemotePrefetch::~RemotePrefetch() { state_->stop(); }

// Meant for indexes in order from 0, each once. Nothing is fetched before the first call, which
// sets the prefetching going.
asio::awaitable<Result<PrefetchedFile>> RemotePrefetch::take(std::size_t index) {
  {
    std::lock_guard lock(state_->mutex);
    state_->taken = index;
    // Only the previous file is subtracted: with sizes 10, 20 and 30 all started, take(1) brings
    // 60 down to 50. The min keeps the unsigned count from wrapping.
    if (index > 0) state_->bytes_ahead -= std::min(state_->bytes_ahead, state_->files[index - 1].size);
  }
  state_->start_more();
  DeliveryQueue* queue = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    queue = state_->deliveries[index].get();
  }
  if (!queue) co_return cancelled_error();  // stopped before it started
  auto [error, delivery] = co_await queue->async_receive(kAsTuple);
  {
    std::lock_guard lock(state_->mutex);
    state_->deliveries[index].reset();
  }
  if (error || !delivery) co_return cancelled_error();
  co_return std::move(*delivery);
}

std::size_t RemotePrefetch::started() const {
  std::lock_guard lock(state_->mutex);
  // Files start strictly in order, so the next index is also the count.
  return state_->next_start;
}

asio::awaitable<Result<std::vector<std::shared_ptr<SftpClient>>>> lanes_for_file(
    std::shared_ptr<Connection> connection, std::shared_ptr<SftpClient> main) {
  co_return co_await open_sftp_lanes(std::move(connection), std::move(main));
}

// Sends every open before waiting for a reply, so the lanes wait side by side, not in turn.
// `first` is the handle already open on lane 0, and handles[i] belongs to lanes[i].
asio::awaitable<Result<std::vector<std::string>>> open_on_lanes(
    const std::vector<std::shared_ptr<SftpClient>>& lanes, const std::string& path, std::string first,
    std::uint32_t other_flags) {
  std::vector<std::string> handles{std::move(first)};
  std::vector<std::shared_ptr<SftpClient::PendingReply>> pending;
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    auto build = [&path, other_flags](std::uint32_t id) { return sftp::build_open(id, path, other_flags); };
    CO_TRY(auto sent, co_await lanes[i]->send(build));
    pending.push_back(std::move(sent));
  }
  Status outcome = ok_status();
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    // Lane 0 sent nothing here, so the reply for lane 1 is pending[0].
    auto reply = co_await lanes[i]->receive(pending[i - 1]);
    if (reply && reply->type == sftp::kHandle) {
      handles.push_back(std::move(reply->bytes));
    } else {
      // Only the first failure is kept, but the loop goes on: handles that later lanes did open
      // must be known to be closed.
      if (outcome) outcome = reply ? unexpected_reply(*reply) : std::move(reply).error();
      // An empty entry keeps the indexes aligned and marks a lane with nothing to close.
      handles.emplace_back();
    }
  }
  if (!outcome) {
    for (std::size_t i = 0; i < handles.size(); ++i)
      if (!handles[i].empty()) lanes[i]->close_detached(handles[i]);
    co_return std::move(outcome).error();
  }
  co_return handles;
}

struct SmallFileWrites::State {
  State(std::shared_ptr<SftpClient> session, asio::any_io_executor executor)
      : session(std::move(session)), slots(executor, kMaxOpenFiles) {}

  void note(AppError error) {
    std::lock_guard lock(mutex);
    if (!first_failure) first_failure = std::move(error);
  }

  static asio::awaitable<void> write(std::shared_ptr<State> self, std::string path, std::string bytes,
                                     Options options) {
    Status written =
        co_await replace_remote_file(self->session, std::move(path), bytes, std::move(options.attributes));
    // Noted before the place is given back, so finish(), which needs every place, sees the
    // failure.
    if (!written) self->note(std::move(written).error());
    (void)self->slots.try_receive([](std::error_code, bool) {});
  }

  const std::shared_ptr<SftpClient> session;
  // Used as a counting semaphore: a send takes a place and waits when all are taken, a receive
  // gives one back.
  Slots slots;
  mutable std::mutex mutex;
  std::optional<AppError> first_failure;
};

SmallFileWrites::SmallFileWrites(asio::any_io_executor executor, std::shared_ptr<SftpClient> session)
    : state_(std::make_shared<State>(std::move(session), std::move(executor))) {}

SmallFileWrites::~SmallFileWrites() = default;

// Returns once a place is free and the write is started, not when it is done; a failure shows up
// later through failure() or finish().
asio::awaitable<void> SmallFileWrites::put(std::string path, std::string bytes, Options options) {
  (void)co_await state_->slots.async_send(std::error_code(), true, kAsTuple);
  asio::co_spawn(state_->slots.get_executor(),
                 State::write(state_, std::move(path), std::move(bytes), std::move(options)), asio::detached);
}

Status SmallFileWrites::failure() const {
  std::lock_guard lock(state_->mutex);
  if (state_->first_failure) return *state_->first_failure;
  return ok_status();
}

asio::awaitable<Status> SmallFileWrites::finish() {
  // Every place taken means every put has ended; then they are given back.
  for (std::size_t i = 0; i < kMaxOpenFiles; ++i)
    (void)co_await state_->slots.async_send(std::error_code(), true, kAsTuple);
  for (std::size_t i = 0; i < kMaxOpenFiles; ++i)
    (void)state_->slots.try_receive([](std::error_code, bool) {});
  co_return failure();
}

}  // namespace tolvanrik
