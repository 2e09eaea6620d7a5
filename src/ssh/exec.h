// One-shot remote commands and the one command-line convention that every
// remote command follows (PATH extension, /bin/sh, three sudo forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>
#include <nlohmann/json.hpp>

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

 private:
  int code_ = -1;
  bool from_status_ = false;
};

// Opens a channel, sends "exec", the standard input if any and end-of-file.
asio::awaitable<Result<std::shared_ptr<SessionChannel>>> start_command(const Connection& connection,
                                                                       const CommandLine& line);

asio::awaitable<Result<ExecResult>> run_exec(const Connection& connection, std::string cmd, bool sudo);
asio::awaitable<Result<ExecResult>> exec_command(SshState& ssh, const std::string& conn_id, std::string cmd,
                                                 bool sudo);

}  // namespace tolvanrik
