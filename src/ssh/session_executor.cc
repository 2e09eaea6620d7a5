#include "ssh/session_executor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here, for clients too

#include "ssh/host_key.h"

namespace tolvanrik {

namespace {

using Clock = std::chrono::steady_clock;

AppError channel_closed_error() { return AppError::ssh("the channel is closed"); }

}  // namespace

// ---------------------------------------------------------------------------
// ChannelInbox

void ChannelInbox::push(ChannelEvent event) {
  Deliver deliver;
  ChannelEvent first;
  std::function<void()> resume;
  {
    std::lock_guard lock(mutex_);
    if (final_) return;
    queued_bytes_ += event.bytes.size();
    events_.push_back(std::move(event));
    if (!waiter_) return;
    deliver = std::move(waiter_);
    waiter_ = nullptr;
    waiter_id_ = 0;
    first = pop_locked();
    resume = take_resume_locked();
  }
  // Delivering only posts the consumer's continuation.
  deliver(std::move(first));
  if (resume) resume();
}

std::function<void()> ChannelInbox::take_resume_locked() {
  if (!paused_ || queued_bytes_ > kLowWater) return nullptr;
  paused_ = false;
  return resume_;
}

bool ChannelInbox::has_room() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_ < kHighWater;
}

void ChannelInbox::set_resume(std::function<void()> resume) {
  std::lock_guard lock(mutex_);
  resume_ = std::move(resume);
}

void ChannelInbox::mark_paused() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

ChannelEvent ChannelInbox::pop_locked() {
  if (events_.empty()) return *final_;
  ChannelEvent event = std::move(events_.front());
  events_.pop_front();
  queued_bytes_ -= event.bytes.size();
  if (event.kind == ChannelEvent::Kind::Closed) {
    final_ = event;
    events_.clear();
    queued_bytes_ = 0;
  }
  return event;
}

std::uint64_t ChannelInbox::wait(Deliver deliver) {
  std::unique_lock lock(mutex_);
  if (events_.empty() && !final_) {
    waiter_ = std::move(deliver);
    waiter_id_ = next_waiter_id_++;
    return waiter_id_;
  }
  ChannelEvent event = pop_locked();
  std::function<void()> resume = take_resume_locked();
  lock.unlock();
  deliver(std::move(event));
  if (resume) resume();
  return 0;
}

void ChannelInbox::abort_wait(std::uint64_t id) {
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_id_ != id) return;
    deliver = std::move(waiter_);
    waiter_ = nullptr;
    waiter_id_ = 0;
  }
  deliver(ChannelEvent{ChannelEvent::Kind::Aborted});
}

// ---------------------------------------------------------------------------
// ExecutorCore: everything that lives on the executor thread.

struct ChannelState {
  ~ChannelState() { drop_channel(); }
  // libssh may keep a freed channel until the server's close arrives and
  // would then call our callbacks: unhook them first.
  void drop_channel() {
    if (!channel) return;
    ssh_remove_channel_callbacks(channel.get(), &callbacks);
    channel.reset();
  }

  std::uint64_t id = 0;
  ChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<ChannelInbox> inbox;
  bool opened = false;
  bool closed_by_server = false;
  // Data left in libssh because the inbox was full; later events wait behind it.
  bool backlog = false;
  std::vector<ChannelEvent> deferred;
};

class ExecutorCore {
 public:
  using Operation = std::function<bool(ssh_session, ssh_channel)>;
  using Abandon = std::function<void(AppError)>;

  ExecutorCore(SessionPtr session, int socket)
      : session_(std::move(session)), socket_(socket), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    ssh_set_counters(session_.get(), &counter_, nullptr);
  }
  ~ExecutorCore() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Any thread.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      posted_.push_back(std::move(task));
    }
    wake();
  }
  void request_stop() {
    {
      std::lock_guard lock(mutex_);
      stop_requested_ = true;
    }
    wake();
  }
  bool alive() const { return alive_.load(); }
  void set_keepalive(std::chrono::milliseconds interval, int max_unanswered) {
    post([this, interval, max_unanswered] {
      keepalive_interval_ = interval;
      keepalive_max_ = max_unanswered;
      next_probe_ = Clock::now() + interval;
    });
  }

  // Executor thread from here on.
  void run();
  void add_operation(std::uint64_t channel_id, Operation operation, Abandon abandon) {
    if (ended_) {
      abandon(AppError::ssh(end_reason_));
      return;
    }
    operations_.push_back(Pending{channel_id, std::move(operation), std::move(abandon)});
  }
  // Creates a channel; its events flow into `inbox`.
  Result<std::uint64_t> create_channel(std::shared_ptr<ChannelInbox> inbox);
  ssh_channel channel_of(std::uint64_t id) {
    auto found = channels_.find(id);
    return found == channels_.end() ? nullptr : found->second->channel.get();
  }
  bool closed_by_server(std::uint64_t id) {
    auto found = channels_.find(id);
    return found == channels_.end() || found->second->closed_by_server;
  }
  void release_channel(std::uint64_t id) { channels_.erase(id); }
  void mark_opened(std::uint64_t id) { channels_.at(id)->opened = true; }
  // Sends our close unless it was sent already (libssh remembers) or the
  // channel never opened. A close from the server needs ours in reply, or
  // the server keeps the channel and its session slot.
  Status close_channel(std::uint64_t id) {
    auto found = channels_.find(id);
    if (found == channels_.end() || !found->second->channel || !found->second->opened || ended_)
      return ok_status();
    if (ssh_channel_close(found->second->channel.get()) == SSH_OK || found->second->closed_by_server)
      return ok_status();
    return AppError::ssh(std::string("could not close the channel: ") + ssh_get_error(session_.get()));
  }
  void resume_channel(std::uint64_t id);
  void mark_connected() {
    connected_ = true;
    ssh_event_add_session(event_.get(), session_.get());
    last_in_bytes_ = counter_.in_bytes;
    next_probe_ = Clock::now() + keepalive_interval_;
  }
  void disconnect();
  const std::string& end_reason() const { return end_reason_; }
  bool ended() const { return ended_; }

 private:
  struct Pending {
    std::uint64_t channel;
    Operation step;
    Abandon abandon;
  };

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* user);
  static void on_eof(ssh_session, ssh_channel, void* user);
  static void on_close(ssh_session, ssh_channel, void* user);
  static void on_exit_status(ssh_session, ssh_channel, int status, void* user);
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                             void* user);
  static int on_wake(socket_t fd, int, void*) {
    std::uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
    return 0;
  }
  static void deliver(ChannelState& state, ChannelEvent event) {
    if (state.backlog)
      state.deferred.push_back(std::move(event));
    else
      state.inbox->push(std::move(event));
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }
  void step_operations();
  void watch_session();
  void keepalive_tick();
  void wait_for_activity();
  void end_session(std::string reason);
  void free_channels();
  void shutdown();

  SessionPtr session_;
  int socket_;
  int wake_fd_;
  EventPtr event_{ssh_event_new()};
  ssh_counter_struct counter_{};

  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  bool stop_requested_ = false;
  std::atomic<bool> alive_{true};

  std::list<Pending> operations_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ChannelState>> channels_;
  std::uint64_t next_channel_id_ = 1;
  bool connected_ = false;
  bool ended_ = false;
  std::string end_reason_;

  std::chrono::milliseconds keepalive_interval_{20000};
  int keepalive_max_ = 4;
  std::uint64_t last_in_bytes_ = 0;
  int unanswered_ = 0;
  Clock::time_point next_probe_ = Clock::time_point::max();
};

void ExecutorCore::run() {
  ssh_event_add_fd(event_.get(), wake_fd_, POLLIN, &ExecutorCore::on_wake, nullptr);
  while (true) {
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
    watch_session();
    keepalive_tick();
    wait_for_activity();
  }
  shutdown();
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
  end_session(std::string("Disconnected: the connection was closed (") +
              (why && *why ? why : "no reason given") + ")");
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
    free_channels();
    ssh_disconnect(session_.get());
    end_session("Disconnected: the server stopped answering keepalives");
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
  // Pending operations are retried soon even without socket activity, in
  // case libssh needs another turn that no packet will trigger.
  auto timeout = std::chrono::milliseconds(operations_.empty() ? 1000 : 50);
  if (connected_ && !ended_) {
    auto until_probe = std::chrono::duration_cast<std::chrono::milliseconds>(next_probe_ - Clock::now());
    timeout = std::clamp(until_probe, std::chrono::milliseconds(0), timeout);
  }
  if (connected_ && !ended_) {
    ssh_event_dopoll(event_.get(), static_cast<int>(timeout.count()));
    return;
  }
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {socket_, POLLIN, 0}};
  const int count = (ended_ || socket_ < 0) ? 1 : 2;
  if (::poll(fds, count, static_cast<int>(timeout.count())) > 0 && (fds[0].revents & POLLIN))
    on_wake(wake_fd_, 0, nullptr);
}

Result<std::uint64_t> ExecutorCore::create_channel(std::shared_ptr<ChannelInbox> inbox) {
  if (ended_) return AppError::ssh(end_reason_);
  ChannelPtr channel(ssh_channel_new(session_.get()));
  if (!channel)
    return AppError::ssh(std::string("could not create a channel: ") + ssh_get_error(session_.get()));
  auto state = std::make_unique<ChannelState>();
  state->id = next_channel_id_++;
  state->inbox = std::move(inbox);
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
    if (!state.backlog) state.inbox->mark_paused();
    state.backlog = true;
    return 0;
  }
  ChannelEvent event{is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data};
  event.bytes.assign(static_cast<const char*>(data), length);
  state.inbox->push(std::move(event));
  return static_cast<int>(length);
}

void ExecutorCore::on_eof(ssh_session, ssh_channel, void* user) {
  deliver(*static_cast<ChannelState*>(user), ChannelEvent{ChannelEvent::Kind::Eof});
}

void ExecutorCore::on_close(ssh_session, ssh_channel, void* user) {
  auto& state = *static_cast<ChannelState*>(user);
  state.closed_by_server = true;
  deliver(state, ChannelEvent{ChannelEvent::Kind::Closed});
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
  char buffer[32768];
  // Standard output first, then standard error: only bytes that waited in
  // libssh lose their relative order across the two streams.
  bool drained = true;
  for (int is_stderr = 0; is_stderr <= 1 && drained; ++is_stderr) {
    while (true) {
      if (!state.inbox->has_room()) {
        state.inbox->mark_paused();
        drained = false;
        break;
      }
      const int got = ssh_channel_read_nonblocking(state.channel.get(), buffer, sizeof buffer, is_stderr);
      if (got <= 0) break;
      ChannelEvent event{is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data};
      event.bytes.assign(buffer, static_cast<std::size_t>(got));
      state.inbox->push(std::move(event));
    }
  }
  if (!drained) return;
  state.backlog = false;
  for (auto& event : state.deferred) state.inbox->push(std::move(event));
  state.deferred.clear();
}

void ExecutorCore::end_session(std::string reason) {
  if (ended_) return;
  ended_ = true;
  end_reason_ = std::move(reason);
  alive_ = false;
  if (connected_) ssh_event_remove_session(event_.get(), session_.get());
  for (auto& [id, state] : channels_) {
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

void ExecutorCore::free_channels() {
  // ssh_disconnect frees every channel of the session itself; drop ours first
  // so that no handle dangles.
  for (auto& [id, state] : channels_) state->drop_channel();
}

void ExecutorCore::disconnect() {
  if (ended_) return;
  free_channels();
  if (connected_) ssh_disconnect(session_.get());
  end_session("Disconnected: the connection was closed by this application");
}

void ExecutorCore::shutdown() {
  disconnect();
  channels_.clear();
  ssh_event_remove_fd(event_.get(), wake_fd_);
  event_.reset();
  session_.reset();
}

// ---------------------------------------------------------------------------
// SessionExecutor

std::shared_ptr<SessionExecutor> SessionExecutor::start(SessionPtr session, int socket) {
  auto core = std::make_shared<ExecutorCore>(std::move(session), socket);
  std::shared_ptr<SessionExecutor> executor(new SessionExecutor(core));
  executor->thread_ = std::thread([core] { core->run(); });
  return executor;
}

SessionExecutor::SessionExecutor(std::shared_ptr<ExecutorCore> core) : core_(std::move(core)) {}

SessionExecutor::~SessionExecutor() {
  core_->request_stop();
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the thread holds the core and finishes on its own
  else if (thread_.joinable())
    thread_.join();
}

void SessionExecutor::submit(std::uint64_t channel_id, Operation operation, Abandon abandon) {
  auto core = core_;
  core->post([core, channel_id, operation = std::move(operation), abandon = std::move(abandon)]() mutable {
    core->add_operation(channel_id, std::move(operation), std::move(abandon));
  });
}

bool SessionExecutor::alive() const { return core_->alive(); }

void SessionExecutor::disconnect() {
  auto core = core_;
  core->post([core] { core->disconnect(); });
}

void SessionExecutor::set_keepalive(std::chrono::milliseconds interval, int max_unanswered) {
  core_->set_keepalive(interval, max_unanswered);
}

void SessionExecutor::release_channel(std::uint64_t channel_id) {
  auto core = core_;
  core->post([core, channel_id] {
    (void)core->close_channel(channel_id);
    core->release_channel(channel_id);
  });
}

asio::awaitable<Status> SessionExecutor::handshake(Clock::time_point deadline,
                                                   std::shared_ptr<std::string> seen) {
  ExecutorCore* core = core_.get();
  return run<Unit>([core, deadline, seen](ssh_session session) -> std::optional<Status> {
    const int rc = ssh_connect(session);
    if (rc == SSH_AGAIN) {
      if (Clock::now() >= deadline) return AppError::msg("Connection timed out");
      return std::nullopt;
    }
    if (auto fingerprint = server_key_fingerprint(session)) *seen = *fingerprint;
    if (rc != SSH_OK) return AppError::ssh(ssh_get_error(session));
    core->mark_connected();
    return ok_status();
  });
}

asio::awaitable<Result<std::shared_ptr<SessionChannel>>> SessionExecutor::open_channel() {
  auto inbox = std::make_shared<ChannelInbox>();
  ExecutorCore* core = core_.get();
  auto id = std::make_shared<std::uint64_t>(0);
  // Named before the co_await (see connect.cc: GCC 12 and temporary lambdas).
  Step<Unit> open_step = [core, inbox, id](ssh_session session) -> std::optional<Status> {
    if (*id == 0) {
      auto created = core->create_channel(inbox);
      if (!created) return created.error();
      *id = *created;
    }
    const int rc = ssh_channel_open_session(core->channel_of(*id));
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) {
      core->mark_opened(*id);
      return ok_status();
    }
    std::string why = ssh_get_error(session);
    core->release_channel(*id);
    *id = 0;
    if (core->ended()) return AppError::ssh(core->end_reason());
    if (!ssh_is_connected(session))
      return AppError::ssh("Disconnected: the connection was closed (" + why + ")");
    return AppError::ssh("could not open a channel: " + why);
  };
  Status opened = co_await run<Unit>(std::move(open_step));
  if (!opened) co_return std::move(opened).error();
  std::weak_ptr<SessionExecutor> weak = weak_from_this();
  const std::uint64_t channel_id = *id;
  inbox->set_resume([weak, channel_id] {
    if (auto self = weak.lock()) {
      auto core = self->core_;
      core->post([core, channel_id] { core->resume_channel(channel_id); });
    }
  });
  co_return std::make_shared<SessionChannel>(shared_from_this(), channel_id, inbox);
}

// ---------------------------------------------------------------------------
// SessionChannel

namespace {

// A channel request that waits for its reply; a refusal is no failure.
std::optional<Status> request_outcome(ssh_channel channel, int rc, const char* what) {
  if (rc == SSH_AGAIN) return std::nullopt;
  if (rc == SSH_OK) return ok_status();
  ssh_session session = ssh_channel_get_session(channel);
  if (ssh_get_error_code(session) == SSH_REQUEST_DENIED) return ok_status();
  if (!ssh_is_connected(session))
    return AppError::ssh(std::string("Disconnected: the connection was closed (") + ssh_get_error(session) +
                         ")");
  return AppError::ssh(std::string("the channel's ") + what + " request failed: " + ssh_get_error(session));
}

}  // namespace

SessionChannel::~SessionChannel() { executor_->release_channel(id_); }

asio::awaitable<Status> SessionChannel::request_exec(std::string command_line) {
  return executor_->run_on_channel<Unit>(id_, [line = std::move(command_line)](ssh_channel channel) {
    return request_outcome(channel, ssh_channel_request_exec(channel, line.c_str()), "exec");
  });
}

asio::awaitable<Status> SessionChannel::request_subsystem(std::string name) {
  return executor_->run_on_channel<Unit>(id_, [name = std::move(name)](ssh_channel channel) {
    return request_outcome(channel, ssh_channel_request_subsystem(channel, name.c_str()), "subsystem");
  });
}

asio::awaitable<Status> SessionChannel::request_shell() {
  return executor_->run_on_channel<Unit>(id_, [](ssh_channel channel) {
    return request_outcome(channel, ssh_channel_request_shell(channel), "shell");
  });
}

asio::awaitable<Status> SessionChannel::request_pty(std::string term, int columns, int rows) {
  return executor_->run_on_channel<Unit>(id_, [term = std::move(term), columns, rows](ssh_channel channel) {
    return request_outcome(channel, ssh_channel_request_pty_size(channel, term.c_str(), columns, rows),
                           "pty-req");
  });
}

asio::awaitable<Status> SessionChannel::request_env(std::string name, std::string value) {
  return executor_->run_on_channel<Unit>(
      id_, [name = std::move(name), value = std::move(value)](ssh_channel channel) {
        return request_outcome(channel, ssh_channel_request_env(channel, name.c_str(), value.c_str()), "env");
      });
}

asio::awaitable<Status> SessionChannel::write(std::string data) {
  auto offset = std::make_shared<std::size_t>(0);
  ExecutorCore* core = executor_->core_.get();
  const std::uint64_t id = id_;
  return executor_->run_on_channel<Unit>(
      id_, [core, id, data = std::move(data), offset](ssh_channel channel) -> std::optional<Status> {
        if (core->closed_by_server(id)) return ok_status();
        while (*offset < data.size()) {
          const int wrote =
              ssh_channel_write(channel, data.data() + *offset, static_cast<uint32_t>(data.size() - *offset));
          if (wrote == SSH_ERROR) {
            if (core->closed_by_server(id)) return ok_status();
            return request_outcome(channel, SSH_ERROR, "data");
          }
          if (wrote == 0) return std::nullopt;  // the server's window is full
          *offset += static_cast<std::size_t>(wrote);
        }
        return ok_status();
      });
}

asio::awaitable<Status> SessionChannel::send_eof() {
  ExecutorCore* core = executor_->core_.get();
  const std::uint64_t id = id_;
  return executor_->run_on_channel<Unit>(id_, [core, id](ssh_channel channel) -> std::optional<Status> {
    if (core->closed_by_server(id)) return ok_status();
    return request_outcome(channel, ssh_channel_send_eof(channel), "end-of-file");
  });
}

asio::awaitable<Status> SessionChannel::send_signal(std::string name) {
  return executor_->run_on_channel<Unit>(id_, [name = std::move(name)](ssh_channel channel) {
    return request_outcome(channel, ssh_channel_request_send_signal(channel, name.c_str()), "signal");
  });
}

asio::awaitable<Status> SessionChannel::change_window(int columns, int rows) {
  return executor_->run_on_channel<Unit>(id_, [columns, rows](ssh_channel channel) {
    return request_outcome(channel, ssh_channel_change_pty_size(channel, columns, rows), "window-change");
  });
}

asio::awaitable<Status> SessionChannel::close() {
  ExecutorCore* core = executor_->core_.get();
  const std::uint64_t id = id_;
  return executor_->run_on_channel<Unit>(
      id_, [core, id](ssh_channel) -> std::optional<Status> { return core->close_channel(id); });
}

}  // namespace tolvanrik
