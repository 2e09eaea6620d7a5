/*
 * Connects the page's terminal commands to the shells running on this machine. Opening registers a
 * terminal under the page's termId, and the later calls find it again by that id alone. Arguments
 * are read first, so a malformed call fails before any terminal is touched.
 */
#include "commands/local_term_commands.h"

#include "local/local_terminal.h"

namespace tolvanrik {

asio::awaitable<CommandResult> local_term_open(CommandContext& context) {
  AppState& app = context.app();
  CO_TRY(auto term_id, context.text("termId"));
  CO_TRY(auto cols, context.u32("cols"));
  CO_TRY(auto rows, context.u32("rows"));
  CO_TRY(auto on_data, context.channel("onData"));
  // The page sends columns first, while the size helper takes rows first.
  CO_TRY_STATUS(open_local_terminal(app.local, *app.runtime, app.emit_event, term_id,
                                    local_terminal_size(rows, cols), std::move(on_data)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> local_term_write(CommandContext& context) {
  CO_TRY(auto term_id, context.text("termId"));
  CO_TRY(auto data, context.text("data"));
  CO_TRY(auto terminal, get_local_terminal(context.local(), term_id));
  CO_TRY_STATUS(terminal->input.write(std::move(data)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> local_term_resize(CommandContext& context) {
  CO_TRY(auto term_id, context.text("termId"));
  CO_TRY(auto cols, context.u32("cols"));
  CO_TRY(auto rows, context.u32("rows"));
  CO_TRY(auto terminal, get_local_terminal(context.local(), term_id));
  // Held until the function returns. No co_await may follow it: the coroutine could resume on
  // another thread, which must not unlock this mutex.
  std::lock_guard lock(terminal->mutex);
  CO_TRY_STATUS(terminal->master.resize(local_terminal_size(rows, cols)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> local_term_close(CommandContext& context) {
  CO_TRY(auto term_id, context.text("termId"));
  close_local_terminal(context.local(), term_id);
  co_return nlohmann::json(nullptr);
}

}  // namespace tolvanrik
