#include "commands/host_commands.h"

#include "store/known_hosts.h"
#include "store/profile_store.h"

namespace tolvanrik {

CommandResult host_trust(CommandContext& context) {
  TRY(auto server_id, context.text("serverId"));
  TRY(auto fingerprint, context.text("fingerprint"));
  // get_profile releases the profile lock before the known-hosts lock is taken.
  TRY(auto profile, get_profile(context.store(), server_id));
  TRY_STATUS(trust_host(context.store(), profile.host, profile.port, fingerprint));
  return nlohmann::json();
}

}  // namespace tolvanrik
