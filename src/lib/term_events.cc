#include "lib/term_events.h"

namespace tolvanrik {

void emit_term_exit(AppState& app, const std::string& term_id) {
  if (app.emit_event) app.emit_event("term-exit", nlohmann::json(term_id));
}

}  // namespace tolvanrik
