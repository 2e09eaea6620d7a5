#include "lib/command_table.h"

#include "commands/job_commands.h"

namespace tolvanrik {

std::span<const CommandEntry> command_table() {
  static const CommandEntry table[] = {
      {"job_cancel", job_cancel, nullptr},
  };
  return table;
}

}  // namespace tolvanrik
