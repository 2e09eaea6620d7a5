// A saved server, as servers.json and servers_list carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvanrik {

enum class AuthMethod { Password, Key, Agent };

struct ServerProfile {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthMethod auth_method = AuthMethod::Password;
  std::optional<std::string> key_path;
  std::optional<std::string> color;
  std::optional<std::string> group;
  bool has_password = false;
  bool has_passphrase = false;
  bool has_sudo_password = false;

  bool operator==(const ServerProfile&) const = default;
};

}  // namespace tolvanrik
