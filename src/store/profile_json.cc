#include "store/profile_json.h"

#include <set>

#include <nlohmann/json.hpp>

namespace tolvanrik {

namespace {

// "line L column C" of a byte offset, for error texts a person can act on.
std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Parses with duplicate keys refused when `refuse_duplicates` is set.
Result<nlohmann::json> parse_json(std::string_view text, bool refuse_duplicates) {
  std::vector<std::set<std::string>> keys_per_object;
  std::string duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (!refuse_duplicates) return true;
    switch (event) {
      case nlohmann::json::parse_event_t::object_start: keys_per_object.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end: keys_per_object.pop_back(); break;
      case nlohmann::json::parse_event_t::key:
        if (!keys_per_object.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), callback);
    if (!duplicate.empty()) return AppError::json("duplicate field `" + duplicate + "`");
    return value;
  } catch (const nlohmann::json::parse_error& error) {
    std::string what = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    return AppError::json(what + " at " + position_text(text, error.byte == 0 ? 0 : error.byte - 1));
  }
}

std::string type_name(const nlohmann::json& value) { return value.type_name(); }

Result<std::optional<std::string>> optional_text(const nlohmann::json& value, const char* key) {
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string())
    return AppError::json("invalid type: " + type_name(value) + " for `" + key + "`, expected a string");
  return std::optional<std::string>(value.get<std::string>());
}

Result<AuthMethod> auth_method(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    if (word == "password") return AuthMethod::Password;
    if (word == "key") return AuthMethod::Key;
    if (word == "agent") return AuthMethod::Agent;
    return AppError::json("unknown variant `" + word + "`, expected one of `password`, `key`, `agent`");
  }
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return auth_method(nlohmann::json(value.begin().key()));
  return AppError::json("invalid type: " + type_name(value) + " for `authMethod`, expected enum AuthMethod");
}

constexpr const char* kProfileKeys[] = {"id",       "name",    "host",  "port",        "username",
                                        "authMethod", "keyPath", "color", "group",       "hasPassword",
                                        "hasPassphrase", "hasSudoPassword"};
constexpr std::size_t kRequiredKeys = 6;

Result<ServerProfile> profile_from_values(const std::vector<const nlohmann::json*>& values) {
  static const nlohmann::json null_value;
  auto at = [&](std::size_t index) -> const nlohmann::json& {
    return values[index] ? *values[index] : null_value;
  };
  for (std::size_t i = 0; i < kRequiredKeys; ++i)
    if (!values[i]) return AppError::json(std::string("missing field `") + kProfileKeys[i] + "`");
  ServerProfile profile;
  for (std::size_t i : {0, 1, 2, 4}) {
    if (!at(i).is_string())
      return AppError::json("invalid type: " + type_name(at(i)) + " for `" + kProfileKeys[i] +
                            "`, expected a string");
  }
  profile.id = at(0).get<std::string>();
  profile.name = at(1).get<std::string>();
  profile.host = at(2).get<std::string>();
  profile.username = at(4).get<std::string>();
  const auto& port = at(3);
  if (!port.is_number_integer())
    return AppError::json("invalid type: " + type_name(port) + " for `port`, expected u16");
  if (port.is_number_unsigned() ? port.get<std::uint64_t>() > 65535 : port.get<std::int64_t>() < 0)
    return AppError::json("invalid value: integer `" + port.dump() + "` for `port`, expected u16");
  profile.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  TRY(profile.auth_method, auth_method(at(5)));
  TRY(profile.key_path, optional_text(at(6), "keyPath"));
  TRY(profile.color, optional_text(at(7), "color"));
  TRY(profile.group, optional_text(at(8), "group"));
  bool* flags[] = {&profile.has_password, &profile.has_passphrase, &profile.has_sudo_password};
  for (std::size_t i = 9; i < 12; ++i) {
    if (!values[i]) continue;
    if (!at(i).is_boolean())
      return AppError::json("invalid type: " + type_name(at(i)) + " for `" + kProfileKeys[i] +
                            "`, expected a boolean");
    *flags[i - 9] = at(i).get<bool>();
  }
  return profile;
}

Result<ServerProfile> profile_from_json(const nlohmann::json& entry) {
  std::vector<const nlohmann::json*> values(12, nullptr);
  if (entry.is_object()) {
    for (std::size_t i = 0; i < 12; ++i) {
      auto found = entry.find(kProfileKeys[i]);
      if (found != entry.end()) values[i] = &*found;
    }
  } else if (entry.is_array()) {
    if (entry.size() > 12) return AppError::json("invalid length " + std::to_string(entry.size()) +
                                                 ", expected struct ServerProfile with 12 elements");
    for (std::size_t i = 0; i < entry.size(); ++i) values[i] = &entry[i];
    if (entry.size() < kRequiredKeys)
      return AppError::json("invalid length " + std::to_string(entry.size()) +
                            ", expected struct ServerProfile with 12 elements");
  } else {
    return AppError::json("invalid type: " + type_name(entry) + ", expected struct ServerProfile");
  }
  return profile_from_values(values);
}

}  // namespace

Result<std::vector<ServerProfile>> parse_profiles(std::string_view text) {
  TRY(auto document, parse_json(text, true));
  if (!document.is_array())
    return AppError::json("invalid type: " + type_name(document) + ", expected a sequence");
  std::vector<ServerProfile> profiles;
  for (const auto& entry : document) {
    TRY(auto profile, profile_from_json(entry));
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

Result<std::unordered_map<std::string, std::string>> parse_known_hosts(std::string_view text) {
  TRY(auto document, parse_json(text, false));
  if (!document.is_object()) return AppError::json("invalid type: " + type_name(document) + ", expected a map");
  std::unordered_map<std::string, std::string> hosts;
  for (const auto& [key, value] : document.items()) {
    if (!value.is_string())
      return AppError::json("invalid type: " + type_name(value) + " for `" + key + "`, expected a string");
    hosts[key] = value.get<std::string>();
  }
  return hosts;
}

}  // namespace tolvanrik
