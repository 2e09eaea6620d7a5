// The JSON forms of the store's records: reading servers.json,
// known_hosts.json and the servers_save input, and writing the two files.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"
#include "store/server_profile.h"

namespace tolvanrik {

// servers.json: one array of profiles; any bad entry fails the whole text.
Result<std::vector<ServerProfile>> parse_profiles(std::string_view text);

// known_hosts.json: one object of strings; a repeated key keeps its last value.
Result<std::unordered_map<std::string, std::string>> parse_known_hosts(std::string_view text);

// The servers_save input: an object or an array of exactly twelve values. The
// error (a Json error) explains what is wrong without quoting any value.
Result<ServerInput> read_server_input(const nlohmann::json& value);

// The profile's twelve keys in their fixed order.
nlohmann::ordered_json profile_to_json(const ServerProfile& profile);

// The text of servers.json and known_hosts.json: two-space indent, no line
// break at the end. Texts that are not UTF-8 cannot be written (a Json error).
Result<std::string> profiles_file_text(const std::vector<ServerProfile>& profiles);
Result<std::string> known_hosts_file_text(const std::unordered_map<std::string, std::string>& hosts);

}  // namespace tolvanrik
