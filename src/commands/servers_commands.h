// The profile list commands of the page's server list and profile form.
#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// servers_list: every profile in list order.
CommandResult servers_list(CommandContext& context);
// servers_save {input}: the stored profile.
CommandResult servers_save(CommandContext& context);
// servers_delete {id}: null.
CommandResult servers_delete(CommandContext& context);
// servers_reorder {ids}: null.
CommandResult servers_reorder(CommandContext& context);

}  // namespace tolvanrik
