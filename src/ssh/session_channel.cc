/*
 * Turns each operation of a session channel into a step that the connection's executor runs with
 * the libssh channel in hand. A step answers nullopt while it has to wait and is then run again,
 * so what it must remember between runs lives in its captures. Exec is split in two: its caller
 * goes on once the request is sent, and a second step reads the reply and hands it to the core.
 * The steps share the core's knowledge of whether the server has closed the channel, which ends
 * waits that nothing else would end.
 */
#include "ssh/session_channel.h"

#include "ssh/executor_core.h"
#include "ssh/lost_connection.h"
#include "ssh/session_executor.h"

namespace tolvanrik {

namespace {

// Ask straight after the failing call: libssh keeps one error code for the whole session, and a
// later failure would replace it.
bool refused(ssh_channel channel) {
  return ssh_get_error_code(ssh_channel_get_session(channel)) == SSH_REQUEST_DENIED;
}

// A channel request that waits for its reply.
std::optional<Status> request_outcome(ssh_channel channel, int rc, const char* what) {
  if (rc == SSH_AGAIN) return std::nullopt;
  if (rc == SSH_OK) return ok_status();
  ssh_session session = ssh_channel_get_session(channel);
  // Checked before the request is blamed, so that a lost connection is reported as such and not as
  // a fault of this one request.
  if (!ssh_is_connected(session)) return AppError::ssh(connection_closed_text(ssh_get_error(session)));
  return AppError::ssh(std::string("the channel's ") + what + " request failed: " + ssh_get_error(session));
}

// For the requests that start the channel's program.
std::optional<Status> start_outcome(ssh_channel channel, int rc, const char* what) {
  // Only a denial is reworded; any other error, such as a lost connection, goes on to
  // request_outcome.
  if (rc == SSH_ERROR && refused(channel)) return AppError::ssh(runs_no_commands_text(what));
  return request_outcome(channel, rc, what);
}

// "sftp" -> "SFTP", the way users know the protocol.
std::string protocol_name(std::string subsystem) {
  // Changes its own copy, so the message in request_subsystem can still quote the name as it was
  // sent.
  for (char& c : subsystem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return subsystem;
}

}  // namespace

std::string runs_no_commands_text(const char* request) {
  return std::string("the server runs no commands (it refused the \"") + request +
         "\" request; it may offer files only)";
}

// Runs before executor_ is let go, which may stop the executor if this was its last owner.
SessionChannel::~SessionChannel() { executor_->release_channel(id_); }

asio::awaitable<Status> SessionChannel::request_exec(std::string command_line) {
  ExecutorCore* core = executor_->core_.get();
  const std::uint64_t id = id_;
  // Set by the step on the executor's thread and read here only after the co_await, when that step
  // has finished.
  auto awaiting_reply = std::make_shared<bool>(false);
  SessionExecutor::ChannelStep<Unit> send = [line = std::move(command_line), awaiting_reply, core,
                                             id](ssh_channel channel) -> std::optional<Status> {
    const int rc = ssh_channel_request_exec(channel, line.c_str());
    // libssh answers "again" once the request is on its way.
    if (rc == SSH_AGAIN) {
      *awaiting_reply = true;
      // Noted within the step itself, so no other step can run between the sending and the note.
      core->await_reply(id);
      return ok_status();
    }
    return start_outcome(channel, rc, "exec");
  };
  Status sent = co_await executor_->run_on_channel<Unit>(id_, std::move(send));
  // libssh keeps the request pending until its reply is read, and would hand
  // that reply to the channel's next request: a step queued before anything
  // else of this channel reads it first. A refusal reaches the consumer as
  // an event, ahead of the channel's close.
  if (sent && *awaiting_reply)
    executor_->submit(
        id_,
        [core, id](ssh_session, ssh_channel channel) {
          // While a request is pending, libssh goes on with that one and ignores the new
          // arguments, so the empty command is never sent.
          const int rc = ssh_channel_request_exec(channel, "");
          // False keeps the step queued. Once the server has closed the channel no reply can come,
          // so "again" then falls through to the unanswered case below.
          if (rc == SSH_AGAIN && !core->closed_by_server(id)) return false;
          if (rc == SSH_ERROR && refused(channel)) {
            core->reply_read(id, runs_no_commands_text("exec"));
          } else if (rc != SSH_OK) {
            // Closed instead of answered: the command never started.
            core->reply_read(id, std::string(kClosedUnanswered), true);
          } else {
            core->reply_read(id, std::nullopt);
          }
          return true;
        },
        [](AppError) {});
  // Success means that the request was sent, or accepted if libssh had the reply at the first
  // call.
  co_return sent;
}

asio::awaitable<Status> SessionChannel::request_subsystem(std::string name) {
  return executor_->run_on_channel<Unit>(
      id_, [name = std::move(name)](ssh_channel channel) -> std::optional<Status> {
        const int rc = ssh_channel_request_subsystem(channel, name.c_str());
        // Unlike a command, a refused subsystem starts nothing that could close
        // the channel later: the server simply has none by that name.
        if (rc == SSH_ERROR && refused(channel))
          return AppError::ssh("the server offers no " + protocol_name(name) + " (it refused the \"" + name +
                               "\" subsystem)");
        return request_outcome(channel, rc, "subsystem");
      });
}

asio::awaitable<Status> SessionChannel::request_shell() {
  return executor_->run_on_channel<Unit>(id_, [](ssh_channel channel) {
    return start_outcome(channel, ssh_channel_request_shell(channel), "shell");
  });
}

asio::awaitable<Status> SessionChannel::request_pty(std::string term, int columns, int rows) {
  // The step owns the terminal name because the same call is repeated until the reply is there.
  return executor_->run_on_channel<Unit>(id_, [term = std::move(term), columns, rows](ssh_channel channel) {
    return start_outcome(channel, ssh_channel_request_pty_size(channel, term.c_str(), columns, rows),
                         "pty-req");
  });
}

asio::awaitable<Status> SessionChannel::request_env(std::string name, std::string value) {
  return executor_->run_on_channel<Unit>(
      id_, [name = std::move(name), value = std::move(value)](ssh_channel channel) {
        // A denial is an ordinary failure here: servers commonly accept only a few variables, so
        // it says nothing about running commands.
        return request_outcome(channel, ssh_channel_request_env(channel, name.c_str(), value.c_str()), "env");
      });
}

asio::awaitable<Status> SessionChannel::write(std::string data) {
  // Counts the bytes libssh has taken, across runs of the step. With 100,000 bytes and a window of
  // 65,536, the first run stops at 65,536 and a later one sends the other 34,464.
  auto offset = std::make_shared<std::size_t>(0);
  ExecutorCore* core = executor_->core_.get();
  const std::uint64_t id = id_;
  return executor_->run_on_channel<Unit>(
      id_, [core, id, data = std::move(data), offset](ssh_channel channel) -> std::optional<Status> {
        // Looked at on each run, so a write held up by a full window ends when the server closes
        // the channel.
        if (core->closed_by_server(id)) return ok_status();
        while (*offset < data.size()) {
          const int wrote =
              ssh_channel_write(channel, data.data() + *offset, static_cast<uint32_t>(data.size() - *offset));
          if (wrote == SSH_ERROR) {
            // The close may have become known during the write; the rest is then dropped too,
            // without an error.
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
    // SSH defines no reply to a signal, so success does not tell whether the server acted on it.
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
  // Does not wait for the server's close. The destructor's release calls close_channel for the
  // same id once more.
  return executor_->run_on_channel<Unit>(
      id_, [core, id](ssh_channel) -> std::optional<Status> { return core->close_channel(id); });
}

asio::awaitable<Status> SessionChannel::close_after_server(std::chrono::milliseconds grace) {
  ExecutorCore* core = executor_->core_.get();
  const std::uint64_t id = id_;
  // Fixed at the call, so time spent queued behind other steps counts towards the grace.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  return executor_->run_on_channel<Unit>(id_, [core, id, deadline](ssh_channel) -> std::optional<Status> {
    // With a grace of 3 s, a server's close after 1 s ends the wait at the next run; without one,
    // the first run at 3 s or later closes. A grace of zero closes at the first run.
    if (!core->closed_by_server(id) && std::chrono::steady_clock::now() < deadline) return std::nullopt;
    return core->close_channel(id);
  });
}

}  // namespace tolvanrik
