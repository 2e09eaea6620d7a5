// The global event that announces the end of a terminal, remote or local.
#pragma once

#include <string>

#include "lib/bridge.h"

namespace tolvanrik {

// "term-exit" with the termId as its payload, to every window. Sent once a
// terminal's entry is gone; a failure to deliver is not the caller's concern.
void emit_term_exit(const EmitEvent& emit_event, const std::string& term_id);

}  // namespace tolvanrik
