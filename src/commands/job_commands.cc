/*
 * Reads a job id, hands it to cancel_job and answers null without reporting an outcome.
 */
#include "commands/job_commands.h"

#include "lib/jobs.h"

namespace tolvanrik {

CommandResult job_cancel(CommandContext& context) {
  TRY(auto job_id, context.text("jobId"));
  cancel_job(context.ssh(), job_id);
  return nlohmann::json(nullptr);
}

}  // namespace tolvanrik
