/*
 * Translates between the page's JSON and the profile store, which holds the list and does the
 * changes. Arguments are checked before the store is called, and a store error is passed on as the
 * answer.
 */
#include "commands/servers_commands.h"

#include "store/profile_json.h"
#include "store/profile_store.h"

namespace tolvanrik {

CommandResult servers_list(CommandContext& context) {
  Json profiles = Json::array();
  for (const auto& profile : list_profiles(context.store())) profiles.push_back(profile_to_json(profile));
  return profiles;
}

CommandResult servers_save(CommandContext& context) {
  TRY(auto value, context.value("input"));
  auto input = read_server_input(value);
  // A malformed profile is reported as a bad "input" argument, unlike a failure to save.
  if (!input.ok()) return context.invalid("input", input.error().inner());
  TRY(auto profile, save_profile(context.store(), *input));
  return profile_to_json(profile);
}

CommandResult servers_delete(CommandContext& context) {
  TRY(auto id, context.text("id"));
  TRY_STATUS(delete_profile(context.store(), id));
  return Json();
}

CommandResult servers_reorder(CommandContext& context) {
  TRY(auto ids, context.text_list("ids"));
  TRY_STATUS(reorder_profiles(context.store(), ids));
  return Json();
}

}  // namespace tolvanrik
