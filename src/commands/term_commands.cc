/*
 * Carries the page's terminal commands to shells on remote servers. Opening needs both a connId
 * and a termId; afterwards the termId alone finds the writer through which input and size changes
 * are sent. Writing, resizing and closing are awaited, so their answers come only after the
 * terminal code has finished.
 */
#include "commands/term_commands.h"

#include "ssh/remote_terminal.h"

namespace tolvanrik {

asio::awaitable<CommandResult> term_open(CommandContext& context) {
  AppState& app = context.app();
  RemoteTerminalRequest request;
  CO_TRY(request.conn_id, context.text("connId"));
  CO_TRY(request.term_id, context.text("termId"));
  CO_TRY(request.cols, context.u32("cols"));
  CO_TRY(request.rows, context.u32("rows"));
  CO_TRY(request.command, context.optional_text("command"));
  CO_TRY(auto on_data, context.channel("onData"));
  // The request was filled field by field, so a missing argument returns before a channel is
  // opened. It is moved here and must not be read afterwards.
  CO_TRY_STATUS(co_await open_remote_terminal(app.ssh, *app.runtime, app.emit_event, std::move(request),
                                              std::move(on_data)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> term_write(CommandContext& context) {
  CO_TRY(auto term_id, context.text("termId"));
  CO_TRY(auto data, context.text("data"));
  CO_TRY(auto writer, get_terminal(context.ssh(), term_id));
  CO_TRY_STATUS(co_await writer->write(std::move(data)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> term_resize(CommandContext& context) {
  CO_TRY(auto term_id, context.text("termId"));
  CO_TRY(auto cols, context.u32("cols"));
  CO_TRY(auto rows, context.u32("rows"));
  CO_TRY(auto writer, get_terminal(context.ssh(), term_id));
  // Columns come first here, the reverse of the local terminal's size helper.
  CO_TRY_STATUS(co_await writer->change_window(static_cast<int>(cols), static_cast<int>(rows)));
  co_return nlohmann::json(nullptr);
}

asio::awaitable<CommandResult> term_close(CommandContext& context) {
  CO_TRY(auto term_id, context.text("termId"));
  co_await close_remote_terminal(context.ssh(), term_id);
  co_return nlohmann::json(nullptr);
}

}  // namespace tolvanrik
