// A saved server, as servers.json and servers_list carry it, and the input
// that servers_save receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvanrik {

enum class AuthMethod { Password, Key, Agent };

// "password", "key" or "agent".
const char* auth_method_name(AuthMethod method);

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

// What the profile form sends. For each secret: nullopt keeps the stored one,
// an empty text deletes it, any other text replaces it.
struct ServerInput {
  std::optional<std::string> id;
  std::string name;
  std::string host;
  std::uint16_t port = 22;
  std::string username;
  AuthMethod auth_method = AuthMethod::Password;
  std::optional<std::string> key_path;
  std::optional<std::string> color;
  std::optional<std::string> group;
  std::optional<std::string> password;
  std::optional<std::string> passphrase;
  std::optional<std::string> sudo_password;
};

}  // namespace tolvanrik
