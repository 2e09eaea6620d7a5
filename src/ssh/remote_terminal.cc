#include "ssh/remote_terminal.h"

#include <optional>
#include <utility>
#include <vector>

#include "lib/channel_flow.h"
#include "lib/result.h"
#include "lib/runtime.h"
#include "lib/term_events.h"
#include "ssh/connection.h"
#include "ssh/queued_output.h"

namespace tolvanrik {

namespace {

// Output waiting in the inbox goes to the page in messages of up to this
// much (a flood arrives in messages of a few KiB).
constexpr std::size_t kMessageBytes = 256 << 10;

// Removes the entry under `term_id` only while it is still `own`: a terminal
// opened again under the same termId is not this one's to remove. False in
// that case, so that this end is not reported as the newer terminal's.
bool remove_own_entry(SshState& ssh, const std::string& term_id, const std::shared_ptr<RemoteTerminal>& own) {
  std::shared_ptr<RemoteTerminal> removed;  // released after the lock
  std::lock_guard lock(ssh.terminals_mutex);
  auto found = ssh.terminals.find(term_id);
  if (found == ssh.terminals.end()) return true;
  if (found->second != own) return false;
  removed = std::move(found->second);
  ssh.terminals.erase(found);
  return true;
}

bool still_registered(SshState& ssh, const std::string& term_id, const std::shared_ptr<RemoteTerminal>& own) {
  std::lock_guard lock(ssh.terminals_mutex);
  auto found = ssh.terminals.find(term_id);
  return found != ssh.terminals.end() && found->second == own;
}

// Forwards the channel's output until the channel closes, the connection
// ends or the page's channel is gone. Everything else the server sends
// (end-of-file, exit status, request replies) is of no interest here.
asio::awaitable<void> pump_terminal_output(SshState& ssh, const EmitEvent& emit_event, std::string term_id,
                                           std::shared_ptr<RemoteTerminal> own,
                                           std::shared_ptr<Channel> on_data) {
  std::shared_ptr<SessionChannel> channel = own->writer;
  std::optional<ChannelEvent> held;  // met while gathering, handled next
  if (ChannelFlow* flow = on_data->flow()) flow->limit(kRemoteTerminalWindow);
  while (true) {
    ChannelEvent event;
    if (held) {
      event = std::move(*held);
      held.reset();
    } else {
      event = co_await channel->next();
    }
    using Kind = ChannelEvent::Kind;
    if (event.kind == Kind::Closed || event.kind == Kind::Refused) break;
    if (event.kind != Kind::Data && event.kind != Kind::ExtendedData) continue;
    held = gather_queued_data(*channel, event, kMessageBytes);
    if (!on_data->send_bytes(event.bytes)) break;
    // While the page is behind, the channel's inbox fills and the server is
    // made to wait. A closed terminal is drained as before.
    co_await page_caught_up(*on_data, [&] { return !still_registered(ssh, term_id, own); });
  }
  // The page hears of the end before its channel is released.
  if (remove_own_entry(ssh, term_id, own)) emit_term_exit(emit_event, term_id);
}

// The entry is gone either way; the server's close ends the pump. The
// hang-up ends the shell (it waits for its terminal's hang-up, not for the
// end of its input), and the server closes the channel once the shell has
// exited: ours answers that. A server that knows no signals gets ours after
// a grace period, which most take for the hang-up.
asio::awaitable<void> close_terminal_channel(const RemoteTerminal& terminal) {
  constexpr std::chrono::seconds kGrace{3};
  (void)co_await terminal.writer->send_signal("HUP");
  (void)co_await terminal.writer->send_eof();
  (void)co_await terminal.writer->close_after_server(kGrace);
}

// Ends this terminal, also when another has taken its termId meanwhile.
asio::awaitable<void> end_remote_terminal(SshState& ssh, std::string term_id,
                                          std::shared_ptr<RemoteTerminal> own) {
  remove_own_entry(ssh, term_id, own);
  co_await close_terminal_channel(*own);
}

}  // namespace

bool runs_command(const std::optional<std::string>& command) {
  return command && command->find_first_not_of(" \t\n\r\f\v") != std::string::npos;
}

asio::awaitable<Status> open_remote_terminal(SshState& ssh, Runtime& runtime, const EmitEvent& emit_event,
                                             RemoteTerminalRequest request,
                                             std::shared_ptr<Channel> on_data) {
  CO_TRY(auto connection, get_connection(ssh, request.conn_id));
  CO_TRY(auto channel, co_await connection->handle->open_channel());
  // Only a nicety: a server that refuses the variable still gets a terminal.
  (void)co_await channel->request_env("COLORTERM", "truecolor");
  // The sizes go out as the page sent them, bit for bit.
  CO_TRY_STATUS(co_await channel->request_pty("xterm-256color", static_cast<int>(request.cols),
                                              static_cast<int>(request.rows)));
  if (runs_command(request.command)) {
    CO_TRY_STATUS(co_await channel->request_exec(*request.command));
  } else {
    CO_TRY_STATUS(co_await channel->request_shell());
  }

  auto terminal = std::make_shared<RemoteTerminal>(RemoteTerminal{request.conn_id, std::move(channel)});
  std::shared_ptr<RemoteTerminal> replaced;  // its channel and pump go on; released after the lock
  {
    std::lock_guard lock(ssh.terminals_mutex);
    replaced = std::exchange(ssh.terminals[request.term_id], terminal);
  }
  // Nobody is left to use a terminal of a page that went away.
  on_data->on_page_gone(
      [&ssh, &runtime, term_id = request.term_id, own = std::weak_ptr<RemoteTerminal>(terminal)] {
        if (auto terminal = own.lock())
          asio::co_spawn(runtime.executor(), end_remote_terminal(ssh, term_id, std::move(terminal)),
                         asio::detached);
      });
  asio::co_spawn(runtime.executor(),
                 pump_terminal_output(ssh, emit_event, std::move(request.term_id), std::move(terminal),
                                      std::move(on_data)),
                 asio::detached);
  co_return ok_status();
}

Result<std::shared_ptr<SessionChannel>> get_terminal(SshState& ssh, const std::string& term_id) {
  std::lock_guard lock(ssh.terminals_mutex);
  auto found = ssh.terminals.find(term_id);
  if (found == ssh.terminals.end()) return AppError::msg("Terminal closed");
  return found->second->writer;
}

asio::awaitable<void> close_remote_terminal(SshState& ssh, const std::string& term_id) {
  std::shared_ptr<RemoteTerminal> removed;
  {
    std::lock_guard lock(ssh.terminals_mutex);
    auto found = ssh.terminals.find(term_id);
    if (found == ssh.terminals.end()) co_return;
    removed = std::move(found->second);
    ssh.terminals.erase(found);
  }
  co_await close_terminal_channel(*removed);
}

void remove_connection_terminals(SshState& ssh, const std::string& conn_id) {
  std::vector<std::shared_ptr<RemoteTerminal>> removed;  // released after the lock
  std::lock_guard lock(ssh.terminals_mutex);
  for (auto it = ssh.terminals.begin(); it != ssh.terminals.end();) {
    if (it->second->conn_id == conn_id) {
      removed.push_back(std::move(it->second));
      it = ssh.terminals.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tolvanrik
