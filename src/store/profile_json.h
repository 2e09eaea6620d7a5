// Reading the two stored files of the data directory.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/result.h"
#include "store/server_profile.h"

namespace tolvanrik {

// servers.json: one array of profiles; any bad entry fails the whole text.
Result<std::vector<ServerProfile>> parse_profiles(std::string_view text);

// known_hosts.json: one object of strings; a repeated key keeps its last value.
Result<std::unordered_map<std::string, std::string>> parse_known_hosts(std::string_view text);

}  // namespace tolvanrik
