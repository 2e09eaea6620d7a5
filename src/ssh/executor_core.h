// The executor loop: everything of a session executor that lives on its
// thread. It owns the libssh session and its channels, runs the posted
// operations until libssh stops answering "again", delivers channel events
// into their inboxes, probes the server with keepalives and ends every
// channel and operation when the session ends. Only SessionExecutor and
// SessionChannel use it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <libssh/callbacks.h>

#include "lib/result.h"
#include "lib/unique_fd.h"
#include "ssh/channel_inbox.h"
#include "ssh/ssh_handles.h"

namespace tolvanrik {

struct ChannelState {
  ~ChannelState() { drop_channel(); }
  // libssh may keep a freed channel until the server's close arrives and
  // would then call our callbacks: unhook them first.
  void drop_channel() {
    if (!channel) return;
    ssh_remove_channel_callbacks(channel.get(), &callbacks);
    channel.reset();
  }
  // For a session about to be disconnected, which frees its channels itself.
  void hand_over_channel() {
    if (!channel) return;
    ssh_remove_channel_callbacks(channel.get(), &callbacks);
    (void)channel.release();
  }

  std::uint64_t id = 0;
  ChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  std::shared_ptr<ChannelInbox> inbox;
  bool opened = false;
  bool closed_by_server = false;
  // A request's reply is still to be read; the server's close waits behind
  // it, so that a refusal reaches the consumer before the end.
  bool reply_pending = false;
  bool close_held = false;
  // The receive window we keep open (0: libssh's own, about 1.28 MB), and the
  // bytes taken from it since it was last topped up.
  std::uint32_t receive_window = 0;
  std::uint64_t taken_since_grow = 0;
  // Data left in libssh because the inbox was full; later events wait behind it.
  bool backlog = false;
  std::vector<ChannelEvent> deferred;
  // Data of a channel with its own receive window (a file session's byte
  // stream) taken during the current burst of polls, handed over as one
  // event when the burst ends: one allocation and one wake-up of the
  // consumer for many packets.
  ChannelEvent gathered{ChannelEvent::Kind::Data};
};

class ExecutorCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Operation = std::function<bool(ssh_session, ssh_channel)>;
  using Abandon = std::function<void(AppError)>;

  ExecutorCore(SessionPtr session, int socket);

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
  // Creates a channel; its events flow into `inbox`. A `receive_window` above
  // libssh's own is kept open for it from the moment it opens.
  Result<std::uint64_t> create_channel(std::shared_ptr<ChannelInbox> inbox, std::uint32_t receive_window = 0);
  ssh_channel channel_of(std::uint64_t id) {
    auto found = channels_.find(id);
    return found == channels_.end() ? nullptr : found->second->channel.get();
  }
  bool closed_by_server(std::uint64_t id) {
    auto found = channels_.find(id);
    return found == channels_.end() || found->second->closed_by_server;
  }
  void release_channel(std::uint64_t id) { channels_.erase(id); }
  void mark_opened(std::uint64_t id) {
    ChannelState& state = *channels_.at(id);
    state.opened = true;
    grow_window(state);
  }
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
  // A request went out whose reply is read later (see reply_read).
  void await_reply(std::uint64_t id) {
    auto found = channels_.find(id);
    if (found != channels_.end()) found->second->reply_pending = true;
  }
  // The reply is in: a refusal becomes a Refused event with `refusal` as
  // its text (`unanswered`: the server closed the channel instead), then a
  // close that came meanwhile is handed on.
  void reply_read(std::uint64_t id, std::optional<std::string> refusal, bool unanswered = false);

  // A session channel opened ahead of need: the next open takes it at once,
  // so a command, terminal or file session starts a round trip sooner. Its
  // open request goes out right behind the first real one. A server that
  // refuses it (its limit of sessions), or closes it while it waits (some
  // close every session channel that has no program yet whenever another
  // session's program ends), gets none again on this connection.
  void open_spare();
  // The spare, ready and still open, now fed into `inbox`; 0 when none.
  std::uint64_t take_spare(std::shared_ptr<ChannelInbox> inbox, std::uint32_t receive_window);
  // After a refused open: the spare may hold the server's last session slot.
  // Closes it and answers its id (0 when there is none), so that the open is
  // tried once more when spare_gone says the server let it go.
  std::uint64_t drop_spare();
  bool spare_gone(std::uint64_t id);
  // Whether the spare is open on the server; nullopt while it is opening.
  std::optional<bool> spare_open() const {
    if (spare_ && !spare_ready_) return std::nullopt;
    return spare_ != 0;
  }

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
  static int on_wake(socket_t fd, int, void*);
  static void deliver(ChannelState& state, ChannelEvent event) {
    hand_over_gathered(state);
    if (state.backlog)
      state.deferred.push_back(std::move(event));
    else
      state.inbox->push(std::move(event));
  }

  static void hand_over_gathered(ChannelState& state) {
    if (state.gathered.bytes.empty()) return;
    ChannelEvent event{state.gathered.kind};
    event.bytes.swap(state.gathered.bytes);
    state.inbox->push(std::move(event));
  }
  void hand_over_all_gathered() {
    for (auto& [id, state] : channels_) hand_over_gathered(*state);
  }

  void wake();
  bool step_spare(std::uint64_t id);
  void watch_spare();
  void grow_windows();
  void grow_window(ChannelState& state);
  void step_operations();
  void watch_session();
  void keepalive_tick();
  void wait_for_activity();
  void end_session(std::string reason);
  void close_session();
  void shutdown();

  SessionPtr session_;
  int socket_;
  UniqueFd wake_fd_;
  EventPtr event_{ssh_event_new()};
  ssh_counter_struct counter_{};

  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
  bool stop_requested_ = false;
  std::atomic<bool> alive_{true};

  std::list<Pending> operations_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ChannelState>> channels_;
  std::uint64_t next_channel_id_ = 1;
  std::vector<char> window_scratch_;
  std::uint64_t spare_ = 0;
  bool spare_ready_ = false;
  bool spares_refused_ = false;
  bool connected_ = false;
  bool ended_ = false;
  std::string end_reason_;

  std::chrono::milliseconds keepalive_interval_{20000};
  int keepalive_max_ = 4;
  std::uint64_t last_in_bytes_ = 0;
  int unanswered_ = 0;
  Clock::time_point next_probe_ = Clock::time_point::max();
};

}  // namespace tolvanrik
