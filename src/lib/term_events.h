// The global event that announces the end of a terminal, remote or local.
#pragma once

#include <string>

#include "lib/managed_state.h"

namespace tolvanrik {

// "term-exit" with the termId as its payload, to every window. Sent once a
// terminal's entry is gone; a failure to deliver is not the caller's concern.
void emit_term_exit(AppState& app, const std::string& term_id);

}  // namespace tolvanrik
