// Remote terminals: a shell or one command in a pseudo-terminal channel of a
// connection, registered in SshState under the page's termId. The channel's
// output belongs to one pump task per terminal, which forwards it to the
// page and, at the channel's end, removes the entry and sends "term-exit".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "lib/bridge.h"
#include "lib/managed_state.h"
#include "lib/result.h"
#include "ssh/session_executor.h"

namespace tolvanrik {

// An entry of the terminal map. Lookups hand out the writer, which stays
// usable after the entry has gone.
struct RemoteTerminal {
  std::string conn_id;
  std::shared_ptr<SessionChannel> writer;
};

struct RemoteTerminalRequest {
  std::string conn_id;
  std::string term_id;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::optional<std::string> command;  // a shell when absent or blank
};

// The most a remote terminal's page may leave unacknowledged, below the
// page's usual window: libssh keeps between 640 KB and 1.28 MB of the
// channel's window open, and all of it fills during a flood; everything on
// the way is what a Ctrl+C still has to wait for. Less than this leaves the
// page waiting for the next piece between pieces.
inline constexpr std::uint64_t kRemoteTerminalWindow = 768 << 10;

// True when the command has something other than white space in it.
bool runs_command(const std::optional<std::string>& command);

// Opens the channel on the connection, registers the terminal (replacing any
// entry under the termId) and starts its pump.
asio::awaitable<Status> open_remote_terminal(SshState& ssh, Runtime& runtime, const EmitEvent& emit_event,
                                             RemoteTerminalRequest request, std::shared_ptr<Channel> on_data);

// The terminal's writer, or "Terminal closed".
Result<std::shared_ptr<SessionChannel>> get_terminal(SshState& ssh, const std::string& term_id);

// Removes the terminal and asks the server to close its channel; its pump
// reports the end. Nothing when there is none.
asio::awaitable<void> close_remote_terminal(SshState& ssh, const std::string& term_id);

// Drops every terminal of the connection from the map, without closing their
// channels: they end with the connection's session.
void remove_connection_terminals(SshState& ssh, const std::string& conn_id);

}  // namespace tolvanrik
