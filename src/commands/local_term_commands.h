#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// local_term_open {termId, cols, rows, onData}: the account's shell in a new
// pseudo terminal; its output goes to onData, its end to "term-exit".
asio::awaitable<CommandResult> local_term_open(CommandContext& context);
// local_term_write {termId, data}: the UTF-8 bytes of data to the shell.
asio::awaitable<CommandResult> local_term_write(CommandContext& context);
// local_term_resize {termId, cols, rows}: 0 counts as 1.
asio::awaitable<CommandResult> local_term_resize(CommandContext& context);
// local_term_close {termId}: removes the terminal and kills its shell; null always.
asio::awaitable<CommandResult> local_term_close(CommandContext& context);

}  // namespace tolvanrik
