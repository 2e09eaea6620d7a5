#include "ssh/session_executor.h"

#include <pthread.h>

#include "ssh/executor_core.h"
#include "ssh/host_key.h"
#include "ssh/lost_connection.h"

namespace tolvanrik {

using Clock = std::chrono::steady_clock;

namespace {

// How long a refused channel open is tried again, and how often.
constexpr auto kRefusedPatience = std::chrono::milliseconds(1000);
constexpr auto kRefusedPause = std::chrono::milliseconds(50);

}  // namespace

std::shared_ptr<SessionExecutor> SessionExecutor::start(SessionPtr session, int socket) {
  auto core = std::make_shared<ExecutorCore>(std::move(session), socket);
  std::shared_ptr<SessionExecutor> executor(new SessionExecutor(core));
  executor->thread_ = std::thread([core] {
    // Named, so that a profile tells the session's thread from the runtime's.
    pthread_setname_np(pthread_self(), "ssh session");
    core->run();
  });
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
                                                   std::shared_ptr<ServerKey> seen) {
  ExecutorCore* core = core_.get();
  return run<Unit>([core, deadline, seen](ssh_session session) -> std::optional<Status> {
    const int rc = ssh_connect(session);
    if (rc == SSH_AGAIN) {
      if (Clock::now() >= deadline) return AppError::msg("Connection timed out");
      return std::nullopt;
    }
    if (auto key = server_key(session)) *seen = std::move(*key);
    if (rc != SSH_OK) return AppError::ssh(ssh_get_error(session));
    core->mark_connected();
    return ok_status();
  });
}

asio::awaitable<bool> SessionExecutor::spare_session_open() {
  ExecutorCore* core = core_.get();
  Step<bool> step = [core](ssh_session) -> std::optional<Result<bool>> {
    const std::optional<bool> open = core->spare_open();
    if (!open) return std::nullopt;
    return *open;
  };
  Result<bool> answered = co_await run<bool>(std::move(step));
  co_return answered.ok() && *answered;
}

asio::awaitable<Result<std::shared_ptr<SessionChannel>>> SessionExecutor::open_channel(
    std::uint32_t receive_window) {
  // A channel with a receive window of its own is a file session's, read as
  // fast as the disk takes it; the others are read at a person's pace.
  auto inbox = receive_window ? std::make_shared<ChannelInbox>()
                              : std::make_shared<ChannelInbox>(ChannelInbox::kPacedHighWater);
  ExecutorCore* core = core_.get();
  auto id = std::make_shared<std::uint64_t>(0);
  // A refused open is tried once more after the spare channel let go of the
  // session slot it may hold; `waiting` is that spare until it is gone.
  auto waiting = std::make_shared<std::uint64_t>(0);
  auto retried = std::make_shared<bool>(false);
  auto refused = std::make_shared<bool>(false);  // the server said no (not the connection)
  // Named before the co_await (see connect.cc: GCC 12 and temporary lambdas).
  Step<Unit> open_step = [core, inbox, id, waiting, retried, refused,
                          receive_window](ssh_session session) -> std::optional<Status> {
    if (*waiting) {
      if (!core->spare_gone(*waiting)) return std::nullopt;
      *waiting = 0;
    }
    if (*id == 0) {
      if (const std::uint64_t spare = core->take_spare(inbox, receive_window)) {
        *id = spare;
        core->open_spare();
        return ok_status();
      }
      auto created = core->create_channel(inbox, receive_window);
      if (!created) return created.error();
      *id = *created;
    }
    const int rc = ssh_channel_open_session(core->channel_of(*id));
    if (rc == SSH_AGAIN || rc == SSH_OK) core->open_spare();
    if (rc == SSH_AGAIN) return std::nullopt;
    if (rc == SSH_OK) {
      core->mark_opened(*id);
      return ok_status();
    }
    std::string why = ssh_get_error(session);
    core->release_channel(*id);
    *id = 0;
    if (core->ended()) return AppError::ssh(core->end_reason());
    if (!ssh_is_connected(session)) return AppError::ssh(connection_closed_text(why));
    if (!*retried) {
      *retried = true;
      if ((*waiting = core->drop_spare())) return std::nullopt;
    }
    *refused = true;
    return AppError::ssh("could not open a channel: " + why);
  };
  // A server at its session limit also refuses while a session it winds down
  // still holds a slot (the connection's probe just after connecting, a
  // command just ended): refused, the open is tried again every pause until
  // the patience is spent. A server that is really full still says so then.
  const auto patience = Clock::now() + kRefusedPatience;
  Status opened = co_await run<Unit>(open_step);
  while (!opened && *refused && alive() && Clock::now() + kRefusedPause < patience) {
    *refused = false;
    asio::steady_timer pause(co_await asio::this_coro::executor, kRefusedPause);
    asio::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    opened = co_await run<Unit>(open_step);
  }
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

}  // namespace tolvanrik
