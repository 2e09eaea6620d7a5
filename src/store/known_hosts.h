// Trusted host keys, by "host:port".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/managed_state.h"
#include "lib/result.h"

namespace tolvanrik {

// The fingerprint trusted for host and port, if any.
std::optional<std::string> known_host_fingerprint(Store& store, const std::string& host, std::uint16_t port);

}  // namespace tolvanrik
