/*
 * Answers the page's update commands by running the updater on background threads. A check stores
 * its offer under a new id and sends that id to the page; an install looks the offer up by id, and
 * a release forgets it. The threads are detached and hold the shared state themselves, so they can
 * outlive the plugin object. Download progress goes back through an optional channel, gathered
 * into larger steps, and the responder gives the final result.
 */
#include "platform/updater_plugin.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/arguments.h"

namespace tolvanrik::platform {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// Progress reaches the page in steps of this size or time, not per chunk.
constexpr std::uint64_t kProgressStepBytes = 256 << 10;
constexpr auto kProgressStepTime = std::chrono::milliseconds(100);

// "__CHANNEL__:7" gives the channel for id 7. Anything else gives null, which ProgressEvents
// accepts by sending nothing, so an install works without a channel.
std::shared_ptr<Channel> channel_of(const nlohmann::json& args, const char* key, const ChannelFactory& make) {
  if (!make || !args.is_object() || !args.contains(key) || !args[key].is_string()) return nullptr;
  const std::string& text = args[key].get_ref<const std::string&>();
  if (!text.starts_with(kChannelPrefix)) return nullptr;
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [last, error] = std::from_chars(text.data() + kChannelPrefix.size(), end, id);
  // The digits must reach the end of the text: "__CHANNEL__:7x" stops early and is refused.
  if (error != std::errc() || last != end) return nullptr;
  return make(id);
}

// A negative number, a fraction or a string gives nothing, just like a missing id.
std::optional<std::uint64_t> rid_of(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  return args["rid"].get<std::uint64_t>();
}

// Sums chunk lengths and sends them in steps, the rest before "Finished".
class ProgressEvents {
 public:
  explicit ProgressEvents(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  void started(std::optional<std::uint64_t> length) {
    send("Started", {{"contentLength", length ? Json(*length) : Json(nullptr)}});
  }
  void progress(std::size_t length) {
    pending_ += length;
    const auto now = std::chrono::steady_clock::now();
    // After a step, quick chunks of 100 KiB wait until the third brings the sum to 300 KiB, past
    // the 256 KiB limit. The time limit is tested only when a chunk arrives.
    if (pending_ >= kProgressStepBytes || now - last_sent_ >= kProgressStepTime) flush(now);
  }
  void finished() {
    // Sends what is still pending, so the chunk lengths add up to the whole download before the
    // page hears that it finished.
    flush(std::chrono::steady_clock::now());
    send("Finished", nullptr);
  }

 private:
  void flush(std::chrono::steady_clock::time_point now) {
    if (pending_ == 0) return;
    send("Progress", {{"chunkLength", pending_}});
    pending_ = 0;
    last_sent_ = now;
  }
  void send(const char* event, Json data) {
    Json message = {{"event", event}};
    if (!data.is_null()) message["data"] = std::move(data);
    if (channel_) channel_->send_json(message);
  }

  std::shared_ptr<Channel> channel_;
  std::uint64_t pending_ = 0;
  std::chrono::steady_clock::time_point last_sent_{};
};

}  // namespace

UpdaterConfig updater_config(const std::vector<std::string>& arguments) {
  UpdaterConfig config;
  config.current_version = TOLVANRIK_VERSION;
  config.endpoint = TOLVANRIK_UPDATE_ENDPOINT;
  config.public_key = TOLVANRIK_UPDATE_PUBLIC_KEY;
  // The options below count only when automation is requested. Then a missing endpoint becomes
  // empty, which makes a check fail, while a missing key falls back to the built-in one.
  if (!automation_requested(arguments)) return config;
  config.endpoint = argument_value(arguments, "--update-endpoint").value_or("");
  config.public_key = argument_value(arguments, "--update-public-key").value_or(config.public_key);
  config.https.ca_file = argument_value(arguments, "--update-ca").value_or("");
  return config;
}

std::filesystem::path running_executable() {
  char path[PATH_MAX];
  // readlink() adds no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path, for which the constructor skips the sweep.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

// The mutex guards offers and next_id. The config and executable are set in the constructor and
// only read afterwards, so threads use them without it.
struct UpdaterPlugin::State {
  UpdaterConfig config;
  std::filesystem::path executable;
  std::mutex mutex;
  std::map<std::uint64_t, UpdateOffer> offers;  // by the id the page holds
  std::uint64_t next_id = 1;
  std::atomic<bool> installing = false;
};

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config, std::filesystem::path executable)
    : state_(std::make_shared<State>()) {
  state_->config = std::move(config);
  state_->executable = std::move(executable);
  if (!state_->executable.empty()) sweep_interrupted_downloads(state_->executable);
}

// Returns false for a name it does not know, with the responder neither used nor moved, so the
// caller can still use it.
bool UpdaterPlugin::handle(std::string_view name, const nlohmann::json& args, Responder& responder,
                           const ChannelFactory& channels) {
  if (name == "updater:check") {
    std::thread([state = state_, responder = std::move(responder)]() mutable {
      Result<std::optional<UpdateOffer>> offer = check_for_update(state->config);
      if (!offer.ok()) return responder.reject(error_to_json(std::move(offer).error()));
      if (!offer.value()) return responder.resolve(nullptr);
      const UpdateOffer& found = **offer;
      // Said with the offer, so that the page can tell the user once rather
      // than fail at every try.
      const std::optional<std::string> blocked = install_blocker(state->executable);
      std::uint64_t id;
      {
        // Held only while the offer is stored, not during the network fetch, so other commands are
        // not kept waiting.
        std::lock_guard lock(state->mutex);
        id = state->next_id++;
        state->offers.emplace(id, found);
      }
      responder.resolve({{"rid", id},
                         {"version", found.version},
                         {"currentVersion", found.current_version},
                         {"date", found.date.empty() ? Json(nullptr) : Json(found.date)},
                         {"body", found.body.empty() ? Json(nullptr) : Json(found.body)},
                         {"blocked", blocked ? Json(*blocked) : Json(nullptr)}});
    }).detach();
    return true;
  }
  if (name == "updater:release") {
    if (const std::optional<std::uint64_t> id = rid_of(args)) {
      std::lock_guard lock(state_->mutex);
      // Erasing an unknown id does nothing, so releasing twice still resolves.
      state_->offers.erase(*id);
    }
    responder.resolve(nullptr);
    return true;
  }
  if (name == "updater:downloadAndInstall") {
    const std::optional<std::uint64_t> id = rid_of(args);
    std::optional<UpdateOffer> offer;
    if (id) {
      std::lock_guard lock(state_->mutex);
      // Copied under the lock, so a release during the install cannot take the offer away.
      if (auto found = state_->offers.find(*id); found != state_->offers.end()) offer = found->second;
    }
    if (!offer) {
      responder.reject("The update is no longer known; check for updates again");
      return true;
    }
    // exchange() sets the flag and returns its old value, so of two simultaneous requests just one
    // goes on. It comes after the offer test, whose early return would otherwise leave the flag
    // set.
    if (state_->installing.exchange(true)) {
      responder.reject("An update is already being installed");
      return true;
    }
    // The channel is made here on the calling thread, so the new thread never touches args.
    std::thread([state = state_, offer = std::move(*offer), events = channel_of(args, "onEvent", channels),
                 responder = std::move(responder)]() mutable {
      ProgressEvents progress(std::move(events));
      InstallProgress callbacks{[&](std::optional<std::uint64_t> length) { progress.started(length); },
                                [&](std::size_t length) { progress.progress(length); },
                                [&] { progress.finished(); }};
      Status installed = download_and_install(state->config, offer, state->executable, callbacks);
      // Cleared before the answer is sent, so a page that retries as soon as it hears of a failure
      // is not refused.
      state->installing = false;
      if (!installed.ok()) return responder.reject(error_to_json(std::move(installed).error()));
      responder.resolve(nullptr);
    }).detach();
    return true;
  }
  return false;
}

}  // namespace tolvanrik::platform
