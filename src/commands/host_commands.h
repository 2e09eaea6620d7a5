// Trusting a server's host key after the user accepted it.
#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// host_trust {serverId, fingerprint}: null, or "Server not found".
CommandResult host_trust(CommandContext& context);

}  // namespace tolvanrik
