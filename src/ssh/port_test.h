// Proving that a login works on another port of a saved server, with a
// throw-away connection that never outlives the test.
#pragma once

#include <cstdint>
#include <string>

#include <asio.hpp>

#include "lib/managed_state.h"
#include "lib/result.h"
#include "store/server_profile.h"

namespace tolvanrik {

// "porttest-" and a random version-4 UUID, lower-case and hyphenated.
std::string port_test_conn_id();

// Logs in to the profile's host on `port` with the profile's credentials.
// When only the profile's own port has a trusted host key, that key is
// trusted for the new port first: it is the same daemon.
asio::awaitable<Status> test_login_on_port(Store& store, SshState& ssh, Runtime& runtime,
                                           const ServerProfile& profile, std::uint16_t port);

}  // namespace tolvanrik
