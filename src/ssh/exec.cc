#include "ssh/exec.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "lib/result.h"

namespace tolvanrik {

namespace {

// A command that died of a signal is reported as such, as without sudo.
constexpr std::string_view kSignalledExit =
    "[ \"$code\" -gt 128 ] && kill -\"$((code - 128))\" $$; exit \"$code\"";

constexpr std::string_view kSudoHint =
    "This action needs sudo. Set the sudo password in the server settings.";

void append_capped(std::string& buffer, const std::string& chunk) {
  // The whole chunk goes in while the buffer is at or under the cap.
  if (buffer.size() <= kExecOutputCap) buffer += chunk;
}

// Runs `inner` under sudo so that it can still be ended from outside: our
// interrupt cannot reach a root process, so the ending must come from
// inside. A keeper of the login's own reads the channel's input and ends
// when the channel closes; as root, the command runs in a session of its own
// beside a watcher that ends that session once the keeper is gone. sudo's
// input holds only the password and then ends, so a wrong password fails at
// once, and the command's own input is empty: the password never reaches it.
std::string sudo_watched(std::string_view inner, bool with_password) {
  const std::string as_root =
      "setsid /bin/sh -c " + shell_quote(inner) +
      " </dev/null & pid=$!; "
      "{ trap '' INT TERM HUP; while kill -0 \"$1\"; do sleep 1; done; "
      "kill -s TERM -- -\"$pid\" || kill -s TERM \"$pid\"; sleep 2; kill -s KILL -- -\"$pid\"; } "
      ">/dev/null 2>&1 & watcher=$!; "
      "wait \"$pid\"; code=$?; kill -s KILL \"$watcher\" 2>/dev/null; " +
      std::string(kSignalledExit);
  const std::string sudo =
      with_password ? "printf '%s\\n' \"$password\" | sudo -S -p '' /bin/sh -c " : "sudo -n /bin/sh -c ";
  return std::string(with_password ? "IFS= read -r password; " : "") +
         "exec 3<&0 </dev/null; cat <&3 >/dev/null 2>&1 & keeper=$!; exec 3<&-; " + sudo +
         shell_quote(as_root) + " sh \"$keeper\"; code=$?; kill \"$keeper\" 2>/dev/null; " +
         std::string(kSignalledExit);
}

}  // namespace

CommandLine build_command_line(bool is_root, const std::optional<std::string>& sudo_password,
                               std::string_view cmd, bool sudo) {
  const std::string inner = std::string(kPathPrefix) + std::string(cmd);
  if (!sudo || is_root) return {"/bin/sh -c " + shell_quote(inner), std::nullopt};
  const std::string line = "/bin/sh -c " + shell_quote(sudo_watched(inner, sudo_password.has_value()));
  if (!sudo_password) return {line, std::nullopt, true};
  return {line, *sudo_password + "\n", true};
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

bool start_again(const ChannelEvent& event, bool& restarted) {
  if (event.kind != ChannelEvent::Kind::Refused || !event.unanswered || restarted) return false;
  restarted = true;
  return true;
}

std::optional<AppError> lost_connection_error(const ChannelEvent& closed, const ExitCode& code) {
  // The session's end gives its reason to every channel it closes; a status
  // that came before it still tells how the command ended.
  if (closed.kind != ChannelEvent::Kind::Closed || closed.text.empty() || code.reported())
    return std::nullopt;
  return AppError::ssh(closed.text);
}

asio::awaitable<Result<ExecResult>> run_exec(const Connection& connection, std::string cmd, bool sudo,
                                             Job* job) {
  using namespace asio::experimental::awaitable_operators;
  const CommandLine line = build_command_line(connection, cmd, sudo);
  CO_TRY(auto channel, co_await start_command(connection, line));
  bool restarted = false;
  std::string out, err;
  ExitCode code;
  while (true) {
    ChannelEvent event;
    bool cancelled = job != nullptr && job->cancelled();
    if (job != nullptr && !cancelled) {
      auto first = co_await (channel->next() || job->wait_cancelled());
      if (first.index() == 1)
        cancelled = true;
      else
        event = std::get<0>(std::move(first));
    } else if (!cancelled) {
      event = co_await channel->next();
    }
    if (cancelled) {
      (void)co_await channel->send_signal("INT");
      (void)co_await channel->close();
      co_return cancelled_error();
    }
    using Kind = ChannelEvent::Kind;
    if (event.kind == Kind::Closed) {
      if (auto lost = lost_connection_error(event, code)) co_return *lost;
      break;
    }
    if (start_again(event, restarted)) {
      CO_TRY(channel, co_await start_command(connection, line));
      continue;
    }
    if (event.kind == Kind::Refused) co_return AppError::ssh(event.text);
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
                                                 bool sudo, const std::optional<std::string>& job_id) {
  CO_TRY(auto connection, get_connection(ssh, conn_id));
  if (!job_id) co_return co_await run_exec(*connection, std::move(cmd), sudo);
  co_return co_await run_as_job<ExecResult>(
      ssh, *job_id, [&](Job& job) { return run_exec(*connection, std::move(cmd), sudo, &job); });
}

}  // namespace tolvanrik
