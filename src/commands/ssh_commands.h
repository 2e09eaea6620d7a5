#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// ssh_is_connected {connId}: registered and its session alive (inline).
CommandResult ssh_is_connected(CommandContext& context);
// ssh_connect {connId, serverId} -> {isRoot, home, fingerprint}.
asio::awaitable<CommandResult> ssh_connect(CommandContext& context);
// ssh_disconnect {connId} -> null.
asio::awaitable<CommandResult> ssh_disconnect(CommandContext& context);
// ssh_exec {connId, cmd, sudo?} -> {code, stdout, stderr}.
asio::awaitable<CommandResult> ssh_exec(CommandContext& context);
// ssh_exec_stream {connId, jobId, cmd, sudo?, onData} -> exit code.
asio::awaitable<CommandResult> ssh_exec_stream(CommandContext& context);
// ssh_test_port {serverId, port} -> null once a throw-away login on that port
// worked; the connection is closed again either way.
asio::awaitable<CommandResult> ssh_test_port(CommandContext& context);

}  // namespace tolvanrik
