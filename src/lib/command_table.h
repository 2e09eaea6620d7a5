#pragma once

#include <span>

#include "lib/dispatcher.h"

namespace tolvanrik {

// Every command whose body is built; a name that is not here is unknown.
std::span<const CommandEntry> command_table();

}  // namespace tolvanrik
