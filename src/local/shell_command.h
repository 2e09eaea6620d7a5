// The command a local terminal runs: the account's shell in its home
// directory, with an environment that can be changed before it starts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "local/child_process.h"
#include "local/pseudo_terminal.h"

namespace tolvanrik {

struct ShellCommand {
  std::string program;
  std::string directory;
  std::vector<std::string> environment;  // "NAME=value"

  bool has(std::string_view name) const;
  // Replaces the variable's value, or adds it.
  void set(std::string_view name, std::string_view value);
};

// $SHELL, else the account's shell, else /bin/sh; started in $HOME (else the
// account's home); the environment is this process's own.
ShellCommand default_shell_command();

// Starts `command` as the leader of a new session whose controlling terminal
// is the console's child side.
Result<ChildProcess> start_in_terminal(const ShellCommand& command, const PseudoTerminal& terminal);

}  // namespace tolvanrik
