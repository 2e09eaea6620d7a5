// Turning a saved server profile into a registered, authenticated
// connection: resolve, connect, handshake and host-key check under one
// deadline; then authenticate, choose the sudo password, probe the account.
#pragma once

#include <chrono>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "lib/managed_state.h"
#include "lib/result.h"
#include "store/server_profile.h"

namespace tolvanrik {

inline constexpr std::chrono::seconds kConnectDeadline{20};

struct ConnectOutcome {
  bool is_root = false;
  std::string home;
  std::string fingerprint;
  // The server runs no commands but offers SFTP: only file transfers work.
  bool files_only = false;
};
Json to_json(const ConnectOutcome& outcome);

// Registers the connection under connId (replacing any earlier one) and
// answers what the probe found and the host key's fingerprint.
asio::awaitable<Result<ConnectOutcome>> open_connection(Store& store, SshState& ssh, Runtime& runtime,
                                                        const std::string& conn_id,
                                                        const ServerProfile& profile);

}  // namespace tolvanrik
