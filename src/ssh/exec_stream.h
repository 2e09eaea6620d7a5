// A remote command whose output goes to the page as it arrives and which
// stops when its job is cancelled.
#pragma once

#include <memory>
#include <string>

#include <asio.hpp>

#include "lib/bridge.h"
#include "lib/managed_state.h"
#include "lib/result.h"

namespace tolvanrik {

// Answers the exit code (-1 when none came), "Not connected", "Cancelled"
// or the SSH error. The job is registered under jobId while it runs.
asio::awaitable<Result<int>> run_exec_stream(SshState& ssh, const std::string& conn_id,
                                             const std::string& job_id, std::string cmd, bool sudo,
                                             std::shared_ptr<Channel> on_data);

}  // namespace tolvanrik
