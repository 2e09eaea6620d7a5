// The updater's plugin calls: "updater:check", "updater:downloadAndInstall"
// and "updater:release". Checks and installs run on a thread of their own;
// the page only ever refers to an offer the core checked itself, by its id.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/bridge.h"
#include "platform/updater.h"

namespace tolvanrik::platform {

// The update address and key fixed at build time. Under --automation the
// window is already in the hands of a WebDriver client, which could run
// anything through it; only then do --update-endpoint=, --update-public-key=
// and --update-ca= point the updater at a test server, and the built-in
// address is never used, so that test runs reach no outside server.
// Without --automation these arguments are ignored.
UpdaterConfig updater_config(const std::vector<std::string>& arguments);

// The path of the running executable, taken at start: once it has been
// replaced, /proc/self/exe names the old, deleted file.
std::filesystem::path running_executable();

class UpdaterPlugin {
 public:
  // Made at start-up: sweeps away the downloads that an interrupted install
  // left beside `executable`.
  UpdaterPlugin(UpdaterConfig config, std::filesystem::path executable);

  // False when `name` is not one of the updater's calls.
  bool handle(std::string_view name, const nlohmann::json& args, Responder& responder,
              const ChannelFactory& channels);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvanrik::platform
