// The saved servers: list, get, save, delete, reorder, and servers.json.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/managed_state.h"
#include "lib/result.h"
#include "lib/text.h"
#include "store/server_profile.h"

namespace tolvanrik {

std::vector<ServerProfile> list_profiles(Store& store);
// A copy of the profile with this id, else Msg "Server not found".
Result<ServerProfile> get_profile(Store& store, const std::string& id);

// Builds the record from `input` (trimmed texts, a new id when none is
// given), applies its secrets, puts it in place or at the end and rewrites
// servers.json. All under the profile lock. Returns the stored record.
Result<ServerProfile> save_profile(Store& store, const ServerInput& input);
// Removes every profile with this id, rewrites servers.json and then deletes
// the id's three secrets (their failures ignored).
Status delete_profile(Store& store, const std::string& id);
// Profiles named in `ids` first, in that order; the rest keep theirs.
Status reorder_profiles(Store& store, const std::vector<std::string>& ids);
Status write_profiles(const std::filesystem::path& path, const std::vector<ServerProfile>& profiles);

}  // namespace tolvanrik
