// Start-up's setup step: the data directory, the two stored files and the
// managed states.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/managed_state.h"
#include "lib/result.h"

namespace tolvanrik {

inline constexpr const char* kAppIdentifier = "com.quembra.tolvanrik";

// $XDG_DATA_HOME, else $HOME/.local/share, joined with the identifier.
Result<std::filesystem::path> resolve_data_dir();

// Reads a stored file: nullopt when it does not exist. Any other failure,
// including unreadable metadata, is an Io error: counting it as missing
// would let the next save overwrite what the file holds.
Result<std::optional<std::string>> read_stored_file(const std::filesystem::path& path);

// Creates the data directory with its parents and loads servers.json and
// known_hosts.json into `app.store`. Nothing is written.
Status run_setup(AppState& app, const std::filesystem::path& data_dir);

}  // namespace tolvanrik
