#pragma once

#include "lib/command_context.h"

namespace tolvanrik {

// job_cancel {jobId}: sets the job's flag and wakes its waiters; null always.
CommandResult job_cancel(CommandContext& context);

}  // namespace tolvanrik
