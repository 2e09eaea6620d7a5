// One-shot remote commands and the one command-line convention that every
// remote command follows (PATH extension, /bin/sh, three sudo forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "lib/jobs.h"
#include "lib/managed_state.h"
#include "lib/result.h"
#include "lib/shell_quote.h"
#include "lib/text.h"
#include "ssh/connection.h"

namespace tolvanrik {

// Extra directories, so that admin tools are found for non-login shells.
inline constexpr std::string_view kPathPrefix =
    "export PATH=\"$PATH:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/snap/bin\"; ";

// Stdout and stderr stop taking chunks once they hold more than this.
inline constexpr std::size_t kExecOutputCap = 0x3FFFFFF;

struct CommandLine {
  std::string line;                  // sent in the "exec" request
  std::optional<std::string> input;  // written to standard input first
  // No end-of-file is sent: the command's watcher takes the end of its input
  // for the channel's close.
  bool input_ends_with_channel = false;
};

CommandLine build_command_line(bool is_root, const std::optional<std::string>& sudo_password,
                               std::string_view cmd, bool sudo);
inline CommandLine build_command_line(const Connection& connection, std::string_view cmd, bool sudo) {
  return build_command_line(connection.is_root, connection.sudo_password, cmd, sudo);
}

struct ExecResult {
  int code = -1;  // -1 when the server reported no exit status
  std::string stdout_text;
  std::string stderr_text;
};
Json to_json(const ExecResult& result);

// Remembers the exit status the way both exec forms count it: a status
// wins; a signal counts as -1 unless a status came first.
class ExitCode {
 public:
  void status(int code) {
    code_ = code;
    from_status_ = true;
  }
  void signal() {
    if (!from_status_) code_ = -1;
  }
  int value() const { return code_; }
  // The server reported how the command ended (a status, not only a signal).
  bool reported() const { return from_status_; }

 private:
  int code_ = -1;
  bool from_status_ = false;
};

// Opens a channel, sends "exec", the standard input if any and end-of-file.
asio::awaitable<Result<std::shared_ptr<SessionChannel>>> start_command(const Connection& connection,
                                                                       const CommandLine& line);

// Whether to start the command again on a new channel: the server closed
// the first one without starting it. Once per command (`restarted`).
bool start_again(const ChannelEvent& event, bool& restarted);

// The error of a command whose connection ended before the command did:
// its outcome is unknown. Null when the channel closed for another reason
// (the command ended, the server closed it).
std::optional<AppError> lost_connection_error(const ChannelEvent& closed, const ExitCode& code);

// Runs `work(job)` with a job registered under `job_id` while it runs.
// Answers "Cancelled" once the job was cancelled, also by a cancel that came
// after the work ended but before the job left the registry.
template <typename T, typename Work>
asio::awaitable<Result<T>> run_as_job(SshState& ssh, const std::string& job_id, Work work) {
  std::shared_ptr<Job> job;
  Result<T> outcome = cancelled_error();
  {
    JobScope scope(ssh, job_id);
    job = scope.shared();
    outcome = co_await work(*job);
  }
  if (job->cancelled()) co_return cancelled_error();
  co_return outcome;
}

// `job`, when given, stops the command once cancelled ("Cancelled").
asio::awaitable<Result<ExecResult>> run_exec(const Connection& connection, std::string cmd, bool sudo,
                                             Job* job = nullptr);
// With a jobId, the command is registered under it while it runs, so that
// job_cancel can stop it.
asio::awaitable<Result<ExecResult>> exec_command(SshState& ssh, const std::string& conn_id, std::string cmd,
                                                 bool sudo, const std::optional<std::string>& job_id = {});

}  // namespace tolvanrik
