/*
 * Ties each command name to the function that carries it out. Every row sets one of two bodies and
 * leaves the other null: an inline body answers before dispatch_command returns, a task body runs
 * as a coroutine on the runtime. The dispatcher starts the task body whenever the inline one is
 * null, so a row must not leave out both. A new name must also fit the length limits in
 * find_command, or it is never found.
 */
#include "lib/command_table.h"

#include "commands/host_commands.h"
#include "commands/job_commands.h"
#include "commands/local_term_commands.h"
#include "commands/servers_commands.h"
#include "commands/sftp_commands.h"
#include "commands/ssh_commands.h"
#include "commands/term_commands.h"

namespace tolvanrik {

std::span<const CommandEntry> command_table() {
  // Being static, the rows outlive the call, so the span and the entry pointers that find_command
  // takes from it stay valid.
  static const CommandEntry table[] = {
      {"servers_list", servers_list, nullptr},
      {"servers_save", servers_save, nullptr},
      {"servers_delete", servers_delete, nullptr},
      {"servers_reorder", servers_reorder, nullptr},
      {"host_trust", host_trust, nullptr},
      {"job_cancel", job_cancel, nullptr},
      {"ssh_is_connected", ssh_is_connected, nullptr},
      {"ssh_connect", nullptr, ssh_connect},
      {"ssh_disconnect", nullptr, ssh_disconnect},
      {"ssh_exec", nullptr, ssh_exec},
      {"ssh_exec_stream", nullptr, ssh_exec_stream},
      {"ssh_test_port", nullptr, ssh_test_port},
      {"sftp_read", nullptr, sftp_read},
      {"sftp_write", nullptr, sftp_write},
      {"sftp_upload", nullptr, sftp_upload},
      {"sftp_download", nullptr, sftp_download},
      {"sftp_copy_between", nullptr, sftp_copy_between},
      {"term_open", nullptr, term_open},
      {"term_write", nullptr, term_write},
      {"term_resize", nullptr, term_resize},
      {"term_close", nullptr, term_close},
      {"local_term_open", nullptr, local_term_open},
      {"local_term_write", nullptr, local_term_write},
      {"local_term_resize", nullptr, local_term_resize},
      {"local_term_close", nullptr, local_term_close},
  };
  return table;
}

}  // namespace tolvanrik
