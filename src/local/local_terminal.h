// Local terminals: the account's shell in a pseudo terminal, registered in
// LocalState under the page's termId and read by one thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/bridge.h"
#include "lib/managed_state.h"
#include "lib/result.h"
#include "local/child_process.h"
#include "local/pseudo_terminal.h"
#include "local/shell_command.h"
#include "local/terminal_input.h"

namespace tolvanrik {

// Shared between the map and the commands using it. Releasing the last
// reference closes the console, which ends its reader's output.
struct LocalTerminal {
  std::mutex mutex;  // serialises resizes and the kill
  PseudoTerminal master;
  TerminalInput input;  // queued: a write never waits for the shell
  KillHandle child;
};

// 0 becomes 1; the console's sizes are 16-bit.
TerminalSize local_terminal_size(std::uint32_t rows, std::uint32_t cols);

// TERM and COLORTERM always; LANG only when the environment names no locale.
void set_terminal_variables(ShellCommand& command);

// Opens the console and the shell, registers the terminal under `term_id`
// (replacing any entry there) and starts its reader thread.
Status open_local_terminal(LocalState& local, Runtime& runtime, const EmitEvent& emit_event,
                           const std::string& term_id, TerminalSize size, std::shared_ptr<Channel> on_data);

// A new reference to the terminal, or "Terminal closed".
Result<std::shared_ptr<LocalTerminal>> get_local_terminal(LocalState& local, const std::string& term_id);

// Removes the terminal and kills its shell; nothing when there is none.
void close_local_terminal(LocalState& local, const std::string& term_id);

}  // namespace tolvanrik
