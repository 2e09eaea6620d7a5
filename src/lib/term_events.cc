/*
 * Emits a terminal's end; an empty sender is skipped, since calling it would throw.
 */
#include "lib/term_events.h"

namespace tolvanrik {

void emit_term_exit(const EmitEvent& emit_event, const std::string& term_id) {
  if (emit_event) emit_event("term-exit", nlohmann::json(term_id));
}

}  // namespace tolvanrik
