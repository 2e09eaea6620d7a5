/*
 * Handles the page's connections: opening and closing them, running commands over them and trying
 * a login on another port. The page chooses the connId when connecting, and the later commands use
 * it to find the connection. Profiles are read from the store by serverId only where a login is
 * made. The coroutines keep their ids in their own frames, so these stay valid while the network
 * work is awaited.
 */
#include "commands/ssh_commands.h"

#include "ssh/connect.h"
#include "ssh/connection.h"
#include "ssh/exec.h"
#include "ssh/exec_stream.h"
#include "ssh/port_test.h"
#include "ssh/remote_terminal.h"
#include "store/profile_store.h"

namespace tolvanrik {

CommandResult ssh_is_connected(CommandContext& context) {
  TRY(auto conn_id, context.text("connId"));
  return nlohmann::json(is_connected(context.ssh(), conn_id));
}

asio::awaitable<CommandResult> ssh_connect(CommandContext& context) {
  AppState& app = context.app();
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto server_id, context.text("serverId"));
  // An unknown server ends the command here, before any network traffic.
  CO_TRY(auto profile, get_profile(context.store(), server_id));
  CO_TRY(auto outcome, co_await open_connection(app.store, app.ssh, *app.runtime, conn_id, profile));
  co_return to_json(outcome);
}

asio::awaitable<CommandResult> ssh_disconnect(CommandContext& context) {
  CO_TRY(auto conn_id, context.text("connId"));
  // The connection is closed before its terminals are removed. Neither step reports a failure, so
  // the page gets null in any case.
  close_connection(context.ssh(), conn_id);
  remove_connection_terminals(context.ssh(), conn_id);
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> ssh_exec(CommandContext& context) {
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto cmd, context.text("cmd"));
  CO_TRY(auto sudo, context.optional_bool("sudo"));
  CO_TRY(auto job_id, context.optional_text("jobId"));
  // A missing sudo means false. A missing jobId is passed on as absent, not replaced by a made-up
  // one.
  CO_TRY(auto result,
         co_await exec_command(context.ssh(), conn_id, std::move(cmd), sudo.value_or(false), job_id));
  co_return to_json(result);
}

asio::awaitable<CommandResult> ssh_exec_stream(CommandContext& context) {
  CO_TRY(auto conn_id, context.text("connId"));
  CO_TRY(auto job_id, context.text("jobId"));
  CO_TRY(auto cmd, context.text("cmd"));
  CO_TRY(auto sudo, context.optional_bool("sudo"));
  CO_TRY(auto on_data, context.channel("onData"));
  // A non-zero exit code is a normal answer; the error path is for commands that could not be run.
  CO_TRY(int code, co_await run_exec_stream(context.ssh(), conn_id, job_id, std::move(cmd),
                                            sudo.value_or(false), std::move(on_data)));
  co_return nlohmann::json(code);
}

asio::awaitable<CommandResult> ssh_test_port(CommandContext& context) {
  AppState& app = context.app();
  CO_TRY(auto server_id, context.text("serverId"));
  CO_TRY(auto port, context.u16("port"));
  CO_TRY(auto profile, get_profile(context.store(), server_id));
  // The port is passed beside the profile, so the saved port is not altered by the test.
  CO_TRY_STATUS(co_await test_login_on_port(app.store, app.ssh, *app.runtime, profile, port));
  co_return nlohmann::json(nullptr);
}

}  // namespace tolvanrik
