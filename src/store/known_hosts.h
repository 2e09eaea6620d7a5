// Trusted host keys, by "host:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/managed_state.h"
#include "lib/result.h"

namespace tolvanrik {

// "host:port", the port in decimal: profiles on one address share a key.
std::string known_host_key(const std::string& host, std::uint16_t port);

// The fingerprint trusted for host and port, if any.
std::optional<std::string> known_host_fingerprint(Store& store, const std::string& host, std::uint16_t port);

// Trusts `fingerprint` (unchanged, never checked) for host and port and
// rewrites known_hosts.json under the known-hosts lock. After a failed write
// the entry stays trusted in memory for this run.
Status trust_host(Store& store, const std::string& host, std::uint16_t port, const std::string& fingerprint);

}  // namespace tolvanrik
