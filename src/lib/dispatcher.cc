/*
 * Finds the body for a call from the page, runs it and settles the call's responder with the
 * result. An inline body runs on the caller's thread, so it holds the caller up until it is done;
 * a task body is spawned on the runtime and answers later. A false return means the name is
 * unknown and the responder is still unused, so the caller has to answer.
 */
#include "lib/dispatcher.h"

#include "lib/command_table.h"
#include "lib/runtime.h"

namespace tolvanrik {

namespace {

void answer(Responder& responder, CommandResult result) {
  if (result.ok())
    responder.resolve(std::move(result).value());
  else
    responder.reject(error_to_json(std::move(result).error()));
}

// Context and responder are taken by value so that the coroutine owns them: the body works on a
// reference to the context long after dispatch_command has returned.
asio::awaitable<void> run_task(TaskBody body, std::unique_ptr<CommandContext> context, Responder responder) {
  CommandResult result = co_await body(*context);
  answer(responder, std::move(result));
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
  // Names are 8 to 17 bytes long; nothing else can match.
  if (name.size() < 8 || name.size() > 17) return nullptr;
  for (const CommandEntry& entry : command_table()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

Json command_not_found(std::string_view name) { return Json("command " + std::string(name) + " not found"); }

bool dispatch_command(AppState& app, Invocation& invocation) {
  const CommandEntry* entry = find_command(invocation.command);
  if (!entry) return false;
  // Arguments and factory are moved out only once the name is known, so an unknown command leaves
  // the invocation whole.
  auto context = std::make_unique<CommandContext>(app, invocation.command, std::move(invocation.args),
                                                  std::move(invocation.make_channel));
  if (entry->inline_body) {
    answer(invocation.responder, entry->inline_body(*context));
    return true;
  }
  asio::co_spawn(app.runtime->executor(),
                 run_task(entry->task_body, std::move(context), std::move(invocation.responder)),
                 asio::detached);
  return true;
}

}  // namespace tolvanrik
