#include "ssh/exec.h"

#include "lib/result.h"

namespace tolvanrik {

namespace {

constexpr std::string_view kSudoHint =
    "This action needs sudo. Set the sudo password in the server settings.";

void append_capped(std::string& buffer, const std::string& chunk) {
  // The whole chunk goes in while the buffer is at or under the cap.
  if (buffer.size() <= kExecOutputCap) buffer += chunk;
}

// Runs `inner` under sudo so that it can still be ended from outside: a
// signal of ours cannot reach a root process, so the wrapper, itself root,
// starts the command in a session of its own and a watcher that ends that
// session once the channel's input reaches its end (the channel closed).
// The command's standard input is empty: whatever sudo left unread there,
// the password included, goes to the watcher and is thrown away.
std::string sudo_watched(std::string_view inner) {
  return "exec 3<&0 </dev/null; "
         "setsid /bin/sh -c " +
         shell_quote(inner) +
         " 3<&- & pid=$!; "
         "{ trap '' INT TERM HUP; cat >/dev/null; "
         "kill -s TERM -- -\"$pid\" || kill -s TERM \"$pid\"; sleep 2; kill -s KILL -- -\"$pid\"; } "
         "<&3 3<&- >/dev/null 2>&1 & watcher=$!; "
         "exec 3<&-; "
         "wait \"$pid\"; code=$?; "
         "kill -s KILL \"$watcher\"; "
         // A command that died of a signal is reported as such, as without sudo.
         "[ \"$code\" -gt 128 ] && kill -\"$((code - 128))\" $$; "
         "exit \"$code\"";
}

}  // namespace

CommandLine build_command_line(bool is_root, const std::optional<std::string>& sudo_password,
                               std::string_view cmd, bool sudo) {
  const std::string inner = std::string(kPathPrefix) + std::string(cmd);
  if (!sudo || is_root) return {"/bin/sh -c " + shell_quote(inner), std::nullopt};
  const std::string watched = shell_quote(sudo_watched(inner));
  if (!sudo_password) return {"sudo -n /bin/sh -c " + watched, std::nullopt, true};
  return {"sudo -S -p '' /bin/sh -c " + watched, *sudo_password + "\n", true};
}

Json to_json(const ExecResult& result) {
  return {{"code", result.code}, {"stdout", result.stdout_text}, {"stderr", result.stderr_text}};
}

asio::awaitable<Result<std::shared_ptr<SessionChannel>>> start_command(const Connection& connection,
                                                                       const CommandLine& line) {
  CO_TRY(auto channel, co_await connection.handle->open_channel());
  CO_TRY_STATUS(co_await channel->request_exec(line.line));
  if (line.input) CO_TRY_STATUS(co_await channel->write(*line.input));
  // Commands that read standard input see it end; a watched command has an
  // empty input of its own.
  if (!line.input_ends_with_channel) CO_TRY_STATUS(co_await channel->send_eof());
  co_return channel;
}

asio::awaitable<Result<ExecResult>> run_exec(const Connection& connection, std::string cmd, bool sudo) {
  CO_TRY(auto channel, co_await start_command(connection, build_command_line(connection, cmd, sudo)));
  std::string out, err;
  ExitCode code;
  while (true) {
    ChannelEvent event = co_await channel->next();
    using Kind = ChannelEvent::Kind;
    if (event.kind == Kind::Closed) break;
    if (event.kind == Kind::Data) append_capped(out, event.bytes);
    if (event.kind == Kind::ExtendedData) append_capped(err, event.bytes);
    if (event.kind == Kind::ExitStatus) code.status(event.exit_status);
    if (event.kind == Kind::ExitSignal) code.signal();
  }
  channel.reset();
  ExecResult result{code.value(), utf8_lossy(out), utf8_lossy(err)};
  if (result.code != 0 && result.stderr_text.find("sudo: a password is required") != std::string::npos)
    result.stderr_text += "\n" + std::string(kSudoHint);
  co_return result;
}

asio::awaitable<Result<ExecResult>> exec_command(SshState& ssh, const std::string& conn_id, std::string cmd,
                                                 bool sudo) {
  CO_TRY(auto connection, get_connection(ssh, conn_id));
  co_return co_await run_exec(*connection, std::move(cmd), sudo);
}

}  // namespace tolvanrik
