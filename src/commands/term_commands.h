#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// term_open {connId, termId, cols, rows, command?, onData}: a shell, or the
// command when it is not blank, in a pseudo terminal on the connection; its
// output goes to onData, its end to "term-exit".
asio::awaitable<CommandResult> term_open(CommandContext& context);
// term_write {termId, data}: the UTF-8 bytes of data to the terminal.
asio::awaitable<CommandResult> term_write(CommandContext& context);
// term_resize {termId, cols, rows}: a window-change with the sizes unchanged.
asio::awaitable<CommandResult> term_resize(CommandContext& context);
// term_close {termId}: removes the terminal and closes its channel; null always.
asio::awaitable<CommandResult> term_close(CommandContext& context);

}  // namespace tolvanrik
