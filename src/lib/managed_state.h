// The three long-lived states that setup creates and the commands receive.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/bridge.h"
#include "store/server_profile.h"

namespace tolvanrik {

class Job;
class Connection;
class CredentialStore;
struct RemoteTerminal;
struct LocalTerminal;
class Runtime;

struct Store {
  std::filesystem::path data_dir;

  std::mutex profiles_mutex;
  std::vector<ServerProfile> profiles;

  std::mutex known_hosts_mutex;
  std::unordered_map<std::string, std::string> known_hosts;  // "host:port" -> fingerprint

  // Where the secrets live; the system's credential store unless a test
  // supplies its own.
  std::shared_ptr<CredentialStore> credentials;
};

struct SshState {
  std::mutex connections_mutex;
  std::unordered_map<std::string, std::shared_ptr<Connection>> connections;

  std::mutex terminals_mutex;
  std::unordered_map<std::string, std::shared_ptr<RemoteTerminal>> terminals;

  std::mutex jobs_mutex;
  std::unordered_map<std::string, std::shared_ptr<Job>> job_registry;
};

struct LocalState {
  std::mutex terminals_mutex;
  std::unordered_map<std::string, std::shared_ptr<LocalTerminal>> terminals;
};

// Everything a command can reach: the managed states, the runtime that runs
// task commands, and the sender of global events.
struct AppState {
  Store store;
  SshState ssh;
  LocalState local;
  Runtime* runtime = nullptr;
  EmitEvent emit_event = [](const std::string&, const nlohmann::json&) {};
};

}  // namespace tolvanrik
