#include "lib/command_table.h"

#include "commands/host_commands.h"
#include "commands/job_commands.h"
#include "commands/servers_commands.h"

namespace tolvanrik {

std::span<const CommandEntry> command_table() {
  static const CommandEntry table[] = {
      {"servers_list", servers_list, nullptr},
      {"servers_save", servers_save, nullptr},
      {"servers_delete", servers_delete, nullptr},
      {"servers_reorder", servers_reorder, nullptr},
      {"host_trust", host_trust, nullptr},
      {"job_cancel", job_cancel, nullptr},
  };
  return table;
}

}  // namespace tolvanrik
