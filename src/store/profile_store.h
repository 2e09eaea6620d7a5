// The saved servers: list, get, save, delete, reorder, and servers.json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/managed_state.h"
#include "lib/result.h"
#include "store/server_profile.h"

namespace tolvanrik {

std::vector<ServerProfile> list_profiles(Store& store);
// A copy of the profile with this id, else Msg "Server not found".
Result<ServerProfile> get_profile(Store& store, const std::string& id);

}  // namespace tolvanrik
