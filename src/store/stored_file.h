// Replacing a stored file of the data directory as a whole.
#pragma once

#include <filesystem>
#include <string_view>

#include "lib/result.h"

namespace tolvanrik {

// The temporary file beside `path`: its extension replaced by "json.tmp".
std::filesystem::path temporary_path(const std::filesystem::path& path);

// Writes `text` to the temporary file, flushes it to disk, moves it over
// `path` and flushes the folder, so that a crash leaves either the old or the
// new file, never an empty or partial one. Failures are Io errors.
Status replace_stored_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tolvanrik
