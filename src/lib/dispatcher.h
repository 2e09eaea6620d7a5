// Turns one call from the page into core work: name lookup, argument
// reading, inline or task execution, and the answer.
#pragma once

#include <optional>
#include <string_view>

#include "lib/bridge.h"
#include "lib/command_context.h"
#include "lib/managed_state.h"

namespace tolvanrik {

struct CommandEntry {
  std::string_view name;
  InlineBody inline_body;  // runs on the calling thread, or
  TaskBody task_body;      // runs as a task of the runtime
};

// The command whose name matches exactly (length first, then the bytes).
const CommandEntry* find_command(std::string_view name);

// True when the command took over the invocation's responder; false when the
// name is unknown and the invocation was left untouched.
bool dispatch_command(AppState& app, Invocation& invocation);

// The bridge's own rejection for a name that is not in the table.
Json command_not_found(std::string_view name);

}  // namespace tolvanrik
