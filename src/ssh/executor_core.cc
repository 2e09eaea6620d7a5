#include "ssh/executor_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <libssh/server.h>  // ssh_send_keepalive lives here, for clients too

#include "ssh/lost_connection.h"
#include "ssh/socket_read_ahead.h"

namespace tolvanrik {

namespace {

AppError channel_closed_error() { return AppError::ssh(std::string(kChannelClosed)); }

// Polls in a row before posted work and pending writes get their turn again.
constexpr int kPollsPerTurn = 32;
// Gathered data goes to the inbox early past this much.
constexpr std::size_t kGatherBytes = 256 << 10;

}  // namespace

ExecutorCore::ExecutorCore(SessionPtr session, int socket)
    : session_(std::move(session)), socket_(socket), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  ssh_set_counters(session_.get(), &counter_, nullptr);
}

int ExecutorCore::on_wake(socket_t fd, int, void*) {
  std::uint64_t count;
  while (read(fd, &count, sizeof count) > 0) {
  }
  return 0;
}

void ExecutorCore::wake() {
  std::uint64_t one = 1;
  (void)!write(wake_fd_.get(), &one, sizeof one);
}

void ExecutorCore::run() {
  ssh_event_add_fd(event_.get(), wake_fd_.get(), POLLIN, &ExecutorCore::on_wake, nullptr);
  {
    const SocketReadAhead read_ahead(socket_);
    while (true) {
      grow_windows();
      std::vector<std::function<void()>> tasks;
      bool stop;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(posted_);
        stop = stop_requested_;
      }
      for (auto& task : tasks) task();
      if (stop) break;
      step_operations();
      watch_spare();
      watch_session();
      keepalive_tick();
      wait_for_activity();
    }
  }
  shutdown();
}

void ExecutorCore::grow_windows() {
  if (!connected_ || ended_) return;
  for (auto& [id, state] : channels_)
    // An eighth of the window taken: the adjust goes out long before the
    // server runs dry, a round trip's worth of data still on its way.
    if (state->receive_window && state->taken_since_grow >= state->receive_window / 8) grow_window(*state);
}

void ExecutorCore::grow_window(ChannelState& state) {
  if (!state.receive_window || !state.opened || !state.channel || state.closed_by_server || state.backlog ||
      ended_ || !state.inbox->has_room())
    return;
  // libssh 0.10 offers no call that sets a channel's window; a read asking
  // for this many bytes raises the window to it (and sends the adjust). It
  // polls once without waiting, and hands over anything our data callback
  // left in libssh meanwhile: that goes to the inbox like any data.
  state.taken_since_grow = 0;
  window_scratch_.resize(std::max<std::size_t>(window_scratch_.size(), state.receive_window));
  const int got =
      ssh_channel_read_timeout(state.channel.get(), window_scratch_.data(), state.receive_window, 0, 0);
  // What the callback took during that poll came first.
  hand_over_gathered(state);
  if (got > 0) {
    ChannelEvent event{ChannelEvent::Kind::Data};
    event.bytes.assign(window_scratch_.data(), static_cast<std::size_t>(got));
    state.inbox->push(std::move(event));
  }
  // That poll may have taken a wake-up meant for the loop's next wait.
  wake();
}

void ExecutorCore::step_operations() {
  // Operations of one channel run in order: a later one waits while an
  // earlier one on the same channel is still unfinished.
  std::unordered_set<std::uint64_t> busy;
  for (auto it = operations_.begin(); it != operations_.end();) {
    if (it->channel != 0 && busy.count(it->channel)) {
      ++it;
      continue;
    }
    ssh_channel channel = nullptr;
    if (it->channel != 0) {
      channel = channel_of(it->channel);
      if (!channel) {
        Abandon abandon = std::move(it->abandon);
        it = operations_.erase(it);
        abandon(ended_ ? AppError::ssh(end_reason_) : channel_closed_error());
        continue;
      }
    }
    if (it->step(session_.get(), channel)) {
      it = operations_.erase(it);
    } else {
      if (it->channel != 0) busy.insert(it->channel);
      ++it;
    }
  }
}

void ExecutorCore::watch_session() {
  if (!connected_ || ended_) return;
  const int status = ssh_get_status(session_.get());
  if (ssh_is_connected(session_.get()) && !(status & (SSH_CLOSED | SSH_CLOSED_ERROR))) return;
  const char* why = ssh_get_error(session_.get());
  end_session(connection_closed_text(why ? why : ""));
}

void ExecutorCore::keepalive_tick() {
  if (!connected_ || ended_) return;
  const auto now = Clock::now();
  if (counter_.in_bytes != last_in_bytes_) {
    last_in_bytes_ = counter_.in_bytes;
    unanswered_ = 0;
    next_probe_ = now + keepalive_interval_;
  }
  if (now < next_probe_) return;
  if (unanswered_ >= keepalive_max_) {
    close_session();
    end_session(std::string(kKeepalivesUnanswered));
    return;
  }
  // A reply to the previous probe may still be recorded in libssh; the first
  // call then only consumes it and the second sends the new probe.
  ssh_send_keepalive(session_.get());
  ssh_send_keepalive(session_.get());
  last_in_bytes_ = counter_.in_bytes;
  ++unanswered_;
  next_probe_ = now + keepalive_interval_;
}

void ExecutorCore::wait_for_activity() {
  // Data that operations took meanwhile does not wait out the poll's timeout.
  hand_over_all_gathered();
  // Pending operations are retried soon even without socket activity, in
  // case libssh needs another turn that no packet will trigger.
  auto timeout = std::chrono::milliseconds(operations_.empty() ? 1000 : 50);
  if (connected_ && !ended_) {
    auto until_probe = std::chrono::duration_cast<std::chrono::milliseconds>(next_probe_ - Clock::now());
    timeout = std::clamp(until_probe, std::chrono::milliseconds(0), timeout);
  }
  if (connected_ && !ended_) {
    // libssh reads at most 4 KiB from the socket per poll: while data keeps
    // coming, poll again before the rest of the loop runs.
    int polled = ssh_event_dopoll(event_.get(), static_cast<int>(timeout.count()));
    for (int more = 0; polled == SSH_OK && more < kPollsPerTurn && !ended_; ++more)
      polled = ssh_event_dopoll(event_.get(), 0);
    hand_over_all_gathered();
    return;
  }
  pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {socket_, POLLIN, 0}};
  const int count = (ended_ || socket_ < 0) ? 1 : 2;
  if (::poll(fds, count, static_cast<int>(timeout.count())) > 0 && (fds[0].revents & POLLIN))
    on_wake(wake_fd_.get(), 0, nullptr);
}

Result<std::uint64_t> ExecutorCore::create_channel(std::shared_ptr<ChannelInbox> inbox,
                                                   std::uint32_t receive_window) {
  if (ended_) return AppError::ssh(end_reason_);
  ChannelPtr channel(ssh_channel_new(session_.get()));
  if (!channel)
    return AppError::ssh(std::string("could not create a channel: ") + ssh_get_error(session_.get()));
  auto state = std::make_unique<ChannelState>();
  state->id = next_channel_id_++;
  state->inbox = std::move(inbox);
  state->receive_window = receive_window;
  ssh_callbacks_init(&state->callbacks);
  state->callbacks.userdata = state.get();
  state->callbacks.channel_data_function = &ExecutorCore::on_data;
  state->callbacks.channel_eof_function = &ExecutorCore::on_eof;
  state->callbacks.channel_close_function = &ExecutorCore::on_close;
  state->callbacks.channel_exit_status_function = &ExecutorCore::on_exit_status;
  state->callbacks.channel_exit_signal_function = &ExecutorCore::on_exit_signal;
  ssh_set_channel_callbacks(channel.get(), &state->callbacks);
  state->channel = std::move(channel);
  const std::uint64_t id = state->id;
  channels_.emplace(id, std::move(state));
  return id;
}

int ExecutorCore::on_data(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* user) {
  auto& state = *static_cast<ChannelState*>(user);
  if (length == 0) return 0;
  // Refused bytes stay in libssh's buffer, which keeps the window shut until
  // resume_channel reads them; anything newer queues behind them there.
  if (state.backlog || !state.inbox->has_room()) {
    hand_over_gathered(state);
    if (!state.backlog) state.inbox->mark_paused();
    state.backlog = true;
    return 0;
  }
  const auto kind = is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data;
  state.taken_since_grow += length;
  if (!state.receive_window) {
    // Terminals and commands hand on each SSH data message as it came.
    ChannelEvent event{kind};
    event.bytes.assign(static_cast<const char*>(data), length);
    state.inbox->push(std::move(event));
    return static_cast<int>(length);
  }
  if (state.gathered.kind != kind) hand_over_gathered(state);
  state.gathered.kind = kind;
  // A bulk transfer's first packet sizes the buffer for the whole burst.
  if (state.gathered.bytes.empty() && length >= kGatherBytes / 16) state.gathered.bytes.reserve(kGatherBytes);
  state.gathered.bytes.append(static_cast<const char*>(data), length);
  if (state.gathered.bytes.size() >= kGatherBytes) hand_over_gathered(state);
  return static_cast<int>(length);
}

void ExecutorCore::on_eof(ssh_session, ssh_channel, void* user) {
  deliver(*static_cast<ChannelState*>(user), ChannelEvent{ChannelEvent::Kind::Eof});
}

void ExecutorCore::on_close(ssh_session, ssh_channel, void* user) {
  auto& state = *static_cast<ChannelState*>(user);
  state.closed_by_server = true;
  if (state.reply_pending) {
    state.close_held = true;
    return;
  }
  deliver(state, ChannelEvent{ChannelEvent::Kind::Closed});
}

void ExecutorCore::reply_read(std::uint64_t id, std::optional<std::string> refusal, bool unanswered) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return;
  ChannelState& state = *found->second;
  state.reply_pending = false;
  if (refusal) {
    ChannelEvent refused{ChannelEvent::Kind::Refused};
    refused.text = std::move(*refusal);
    refused.unanswered = unanswered;
    deliver(state, std::move(refused));
  }
  if (std::exchange(state.close_held, false)) deliver(state, ChannelEvent{ChannelEvent::Kind::Closed});
}

void ExecutorCore::on_exit_status(ssh_session, ssh_channel, int status, void* user) {
  ChannelEvent event{ChannelEvent::Kind::ExitStatus};
  event.exit_status = status;
  deliver(*static_cast<ChannelState*>(user), std::move(event));
}

void ExecutorCore::on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                                  void* user) {
  ChannelEvent event{ChannelEvent::Kind::ExitSignal};
  event.text = signal ? signal : "";
  deliver(*static_cast<ChannelState*>(user), std::move(event));
}

void ExecutorCore::resume_channel(std::uint64_t id) {
  auto found = channels_.find(id);
  if (found == channels_.end() || !found->second->backlog || !found->second->channel) return;
  ChannelState& state = *found->second;
  hand_over_gathered(state);
  // What libssh holds moves to the inbox at once, even past its high water:
  // each read reopens libssh's window, so bytes left behind would pile up
  // there by a window per resume for as long as a flood lasts. Only what it
  // holds now, though: a loop reading until it runs dry would keep the window
  // open. A channel's data is bounded by the inbox's high water and a window.
  // Standard output first, then standard error: only bytes that waited in
  // libssh lose their relative order across the two streams.
  constexpr std::size_t kPiece = 32768;
  std::string held;
  for (int is_stderr = 0; is_stderr <= 1; ++is_stderr) {
    const int waiting = ssh_channel_poll(state.channel.get(), is_stderr);
    if (waiting <= 0) continue;
    held.resize(static_cast<std::size_t>(waiting));
    const int got = ssh_channel_read_timeout(state.channel.get(), held.data(),
                                             static_cast<std::uint32_t>(waiting), is_stderr, 0);
    if (got <= 0) continue;
    const auto kind = is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got); at += kPiece) {
      ChannelEvent event{kind};
      event.bytes.assign(held, at, std::min(kPiece, static_cast<std::size_t>(got) - at));
      state.inbox->push(std::move(event));
    }
    state.taken_since_grow += static_cast<std::size_t>(got);
  }
  state.backlog = false;
  for (auto& event : state.deferred) state.inbox->push(std::move(event));
  state.deferred.clear();
}

void ExecutorCore::open_spare() {
  if (spare_ || spares_refused_ || ended_ || !connected_) return;
  auto created = create_channel(std::make_shared<ChannelInbox>());
  if (!created) return;
  const std::uint64_t id = *created;
  spare_ = id;
  spare_ready_ = false;
  // The request leaves now, not on the loop's next turn.
  if (step_spare(id)) return;
  Operation step = [this, id](ssh_session, ssh_channel) { return step_spare(id); };
  operations_.push_back(Pending{0, std::move(step), [](AppError) {}});
}

bool ExecutorCore::step_spare(std::uint64_t id) {
  ssh_channel channel = channel_of(id);
  if (!channel) return true;
  const int rc = ssh_channel_open_session(channel);
  if (rc == SSH_AGAIN) return false;
  if (rc != SSH_OK) {
    spares_refused_ = true;
    release_channel(id);
    if (spare_ == id) spare_ = 0;
    return true;
  }
  mark_opened(id);
  if (spare_ == id)
    spare_ready_ = true;
  else
    (void)close_channel(id);  // dropped while it opened
  return true;
}

void ExecutorCore::watch_spare() {
  if (!spare_ || !spare_ready_ || !closed_by_server(spare_)) return;
  spares_refused_ = true;
  const std::uint64_t id = std::exchange(spare_, 0);
  spare_ready_ = false;
  (void)close_channel(id);  // the server's close needs ours in reply
  release_channel(id);
}

std::uint64_t ExecutorCore::take_spare(std::shared_ptr<ChannelInbox> inbox, std::uint32_t receive_window) {
  if (!spare_ || !spare_ready_) return 0;
  const std::uint64_t id = std::exchange(spare_, 0);
  spare_ready_ = false;
  ChannelState& state = *channels_.at(id);
  if (state.closed_by_server || !state.channel) {
    spares_refused_ = true;
    (void)close_channel(id);
    release_channel(id);
    return 0;
  }
  state.inbox = std::move(inbox);
  state.receive_window = receive_window;
  grow_window(state);
  return id;
}

std::uint64_t ExecutorCore::drop_spare() {
  if (!spare_) return 0;
  spares_refused_ = true;
  const std::uint64_t id = std::exchange(spare_, 0);
  if (spare_ready_) (void)close_channel(id);  // else step_spare closes it once open
  spare_ready_ = false;
  return id;
}

bool ExecutorCore::spare_gone(std::uint64_t id) {
  auto found = channels_.find(id);
  if (found == channels_.end()) return true;
  if (!found->second->closed_by_server && !ended_) return false;
  release_channel(id);
  return true;
}

void ExecutorCore::end_session(std::string reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  alive_ = false;
  if (connected_) ssh_event_remove_session(event_.get(), session_.get());
  for (auto& [id, state] : channels_) {
    hand_over_gathered(*state);
    for (auto& event : state->deferred) state->inbox->push(std::move(event));
    state->deferred.clear();
    state->backlog = false;
    ChannelEvent closed{ChannelEvent::Kind::Closed};
    closed.text = end_reason_;
    state->inbox->push(std::move(closed));
  }
  auto pending = std::move(operations_);
  operations_.clear();
  for (auto& operation : pending) operation.abandon(AppError::ssh(end_reason_));
}

void ExecutorCore::close_session() {
  // ssh_disconnect frees every channel of the session itself, without
  // sending their closes: hand ours over first, so that no handle dangles.
  // Freeing an open channel ourselves would send its close, and libssh holds
  // a second packet in a row back until the socket polls writable again, so
  // the disconnect message would be lost as the socket closes.
  for (auto& [id, state] : channels_) state->hand_over_channel();
  ssh_disconnect(session_.get());
}

void ExecutorCore::disconnect() {
  if (ended_) return;
  if (connected_) close_session();
  end_session(std::string(kClosedByThisApplication));
}

void ExecutorCore::shutdown() {
  disconnect();
  channels_.clear();
  ssh_event_remove_fd(event_.get(), wake_fd_.get());
  event_.reset();
  session_.reset();
}

}  // namespace tolvanrik
