/*
 * Converts between JSON text and the records of the store, checking types by hand so that errors
 * name the offending key. Reading goes from parse_json through record_fields, which lays an object
 * or an array out by field position, to typed readers that pick values by that position. A
 * RecordShape tells profiles and inputs apart, so both share the first nine fields and their code.
 * Writing builds ordered documents and ends in dump_pretty, which turns a library exception into
 * an error result.
 */
#include "store/profile_json.h"

#include <array>
#include <set>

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

// Parses with duplicate keys refused when `refuse_duplicates` is set; the
// plain parser would silently keep the last value.
Result<nlohmann::json> parse_json(std::string_view text, bool refuse_duplicates) {
  // A stack with one key set for each object still open, so the same key in a nested or a
  // neighbouring object is no duplicate.
  std::vector<std::set<std::string>> keys_per_object;
  std::string duplicate;
  auto callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (!refuse_duplicates) return true;
    switch (event) {
      case nlohmann::json::parse_event_t::object_start: keys_per_object.emplace_back(); break;
      case nlohmann::json::parse_event_t::object_end: keys_per_object.pop_back(); break;
      case nlohmann::json::parse_event_t::key:
        // At a key event the parsed value is the key itself, and its object_start has already
        // pushed a set, so back() is valid. The first duplicate found is the one kept for the
        // message.
        if (!keys_per_object.back().insert(parsed.get<std::string>()).second && duplicate.empty())
          duplicate = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning false would only discard the value and let the parse go on, so a duplicate is
    // remembered and reported afterwards.
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), callback);
    // Reached only when the whole text parsed, so a syntax error takes precedence over a duplicate
    // key.
    if (!duplicate.empty()) return AppError::json("duplicate field `" + duplicate + "`");
    return value;
  } catch (const nlohmann::json::parse_error& error) {
    std::string what = error.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    // The library counts bytes from 1 and position_text takes an offset from 0. A byte of 0 is
    // kept as it is, because subtracting from it would wrap around.
    return AppError::json(what + " at " + position_text(text, error.byte == 0 ? 0 : error.byte - 1));
  }
}

// Gives the type of the value and not its content, so a mistyped secret stays out of the message:
// the number 5 as password reads "invalid type: number for `password`, expected a string".
AppError invalid_type(const nlohmann::json& value, const char* key, const char* expected) {
  return AppError::json(std::string("invalid type: ") + value.type_name() + " for `" + key + "`, expected " +
                        expected);
}

// The two records share their first nine keys; the last three are the
// stored flags of a profile or the secrets of an input.
constexpr std::size_t kFieldCount = 12;
using RecordKeys = std::array<const char*, kFieldCount>;
// Positions of the fields from id to group, alike in both records.
enum Field : std::size_t { kId, kName, kHost, kPort, kUsername, kAuthMethod, kKeyPath, kColor, kGroup };

// Describes how one kind of record is read. An index into keys is also the position in the array
// form and in RecordFields, so the order of the keys must match Field.
struct RecordShape {
  const char* type_name;
  RecordKeys keys;
  std::size_t first_required;  // fields from here up to authMethod must be present
  std::size_t shortest_array;  // an array may leave off the fields after this many
};

// The id is required here, and an array may hold 6 to 12 values: it can stop after authMethod,
// which leaves the optional texts empty and the flags false.
constexpr RecordShape kProfileShape{"struct ServerProfile",
                                    {"id", "name", "host", "port", "username", "authMethod", "keyPath",
                                     "color", "group", "hasPassword", "hasPassphrase", "hasSudoPassword"},
                                    kId,
                                    6};
// Requirements start at the name, so an object may leave out the id, while an array must have all
// twelve values.
constexpr RecordShape kInputShape{"struct ServerInput",
                                  {"id", "name", "host", "port", "username", "authMethod", "keyPath", "color",
                                   "group", "password", "passphrase", "sudoPassword"},
                                  kName,
                                  kFieldCount};

// The record's values by position, nullptr where a key is missing.
using RecordFields = std::array<const nlohmann::json*, kFieldCount>;

// The result points into the given record, which must outlive it and stay unmodified while the
// fields are read.
Result<RecordFields> record_fields(const nlohmann::json& record, const RecordShape& shape) {
  RecordFields fields{};
  if (record.is_object()) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      auto found = record.find(shape.keys[i]);
      // Keys the shape doesn't list are never looked up, so extra keys are ignored.
      if (found != record.end()) fields[i] = &*found;
    }
  } else if (record.is_array()) {
    if (record.size() < shape.shortest_array || record.size() > kFieldCount)
      return AppError::json("invalid length " + std::to_string(record.size()) + ", expected " +
                            shape.type_name + " with " + std::to_string(kFieldCount) + " elements");
    for (std::size_t i = 0; i < record.size(); ++i) fields[i] = &record[i];
  } else {
    return AppError::json(std::string("invalid type: ") + record.type_name() + ", expected " +
                          shape.type_name);
  }
  // Can fail only for an object, since the length check already guarantees these positions in an
  // array. A profile with just an id and a name stops at "missing field `host`". A null value
  // counts as present here and is refused later by the typed reader.
  for (std::size_t i = shape.first_required; i <= kAuthMethod; ++i)
    if (!fields[i]) return AppError::json(std::string("missing field `") + shape.keys[i] + "`");
  return fields;
}

// Dereferences the field without a check, so the index must be a required one or already tested,
// as optional_text_field does.
Result<std::string> text_field(const RecordFields& fields, const RecordShape& shape, std::size_t index) {
  const nlohmann::json& value = *fields[index];
  if (!value.is_string()) return invalid_type(value, shape.keys[index], "a string");
  return value.get<std::string>();
}

// A missing key and null both give nullopt.
Result<std::optional<std::string>> optional_text_field(const RecordFields& fields, const RecordShape& shape,
                                                       std::size_t index) {
  if (!fields[index] || fields[index]->is_null()) return std::optional<std::string>();
  TRY(auto text, text_field(fields, shape, index));
  return std::optional<std::string>(std::move(text));
}

Result<std::uint16_t> port_field(const nlohmann::json& port) {
  // True for signed and unsigned integers but not for floating-point numbers, so 22.0 is refused
  // as a wrong type.
  if (!port.is_number_integer()) return invalid_type(port, "port", "u16");
  // Parsed numbers are unsigned when positive, built ones may be signed.
  const bool in_range = port.is_number_unsigned()
                            ? port.get<std::uint64_t>() <= 65535
                            : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535;
  // 70000 and -1 are refused here, while 0 and 65535 pass.
  if (!in_range)
    return AppError::json("invalid value: integer `" + port.dump() + "` for `port`, expected u16");
  // The range check makes both conversions lossless, also for a value held as signed.
  return static_cast<std::uint16_t>(port.get<std::uint64_t>());
}

// A word, or an object with that word as its one key and null as its value.
Result<AuthMethod> auth_method_field(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    for (AuthMethod method : {AuthMethod::Password, AuthMethod::Key, AuthMethod::Agent})
      if (word == auth_method_name(method)) return method;
    return AppError::json("unknown variant `" + word +
                          "` for `authMethod`, expected one of `password`, `key`, `agent`");
  }
  // An object such as {"key": null} is read again as the plain word "key". The recursion ends
  // after that one step, because the new value is a string.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return auth_method_field(nlohmann::json(value.begin().key()));
  // An object with a value other than null, such as {"key": 1}, ends up here, as do numbers,
  // arrays and null.
  return invalid_type(value, "authMethod", "enum AuthMethod");
}

// Reads the nine shared fields into `record`, which is a ServerProfile or a
// ServerInput (their members have the same names).
template <typename Record>
Status read_shared_fields(const RecordFields& fields, const RecordShape& shape, Record& record) {
  // The id is a plain string in a profile and optional in an input, so the choice is made at
  // compile time and only the assignment that fits the type is built.
  if constexpr (std::is_same_v<Record, ServerProfile>) {
    TRY(record.id, text_field(fields, shape, kId));
  } else {
    TRY(record.id, optional_text_field(fields, shape, kId));
  }
  TRY(record.name, text_field(fields, shape, kName));
  TRY(record.host, text_field(fields, shape, kHost));
  // Dereferencing the port, and the auth method below, relies on record_fields having refused
  // records without them.
  TRY(record.port, port_field(*fields[kPort]));
  TRY(record.username, text_field(fields, shape, kUsername));
  TRY(record.auth_method, auth_method_field(*fields[kAuthMethod]));
  TRY(record.key_path, optional_text_field(fields, shape, kKeyPath));
  TRY(record.color, optional_text_field(fields, shape, kColor));
  TRY(record.group, optional_text_field(fields, shape, kGroup));
  return ok_status();
}

Result<ServerProfile> read_profile(const nlohmann::json& entry) {
  TRY(auto fields, record_fields(entry, kProfileShape));
  ServerProfile profile;
  TRY_STATUS(read_shared_fields(fields, kProfileShape, profile));
  // The order must follow the last three keys of kProfileShape. Position 9, hasPassword, maps to
  // index 0, and position 11, hasSudoPassword, to index 2.
  bool* flags[] = {&profile.has_password, &profile.has_passphrase, &profile.has_sudo_password};
  for (std::size_t i = kGroup + 1; i < kFieldCount; ++i) {
    const nlohmann::json* flag = fields[i];
    if (!flag) continue;  // a missing flag is false
    // A null flag is refused here, unlike a null optional text, which counts as missing.
    if (!flag->is_boolean()) return invalid_type(*flag, kProfileShape.keys[i], "a boolean");
    *flags[i - kGroup - 1] = flag->get<bool>();
  }
  return profile;
}

Result<std::string> dump_pretty(const nlohmann::ordered_json& document) {
  // The dump throws when a string is not valid UTF-8; catching that here lets callers handle it
  // like any other failed result.
  try {
    return document.dump(2);
  } catch (const nlohmann::json::type_error& error) {
    std::string what = error.what();
    if (auto close = what.find("] "); close != std::string::npos) what = what.substr(close + 2);
    return AppError::json(what);
  }
}

}  // namespace

const char* auth_method_name(AuthMethod method) {
  switch (method) {
    case AuthMethod::Password: return "password";
    case AuthMethod::Key: return "key";
    case AuthMethod::Agent: return "agent";
  }
  return "password";
}

Result<std::vector<ServerProfile>> parse_profiles(std::string_view text) {
  TRY(auto document, parse_json(text, true));
  // An empty array passes and gives an empty list.
  if (!document.is_array())
    return AppError::json(std::string("invalid type: ") + document.type_name() + ", expected a sequence");
  std::vector<ServerProfile> profiles;
  for (const auto& entry : document) {
    // Leaves at the first bad entry, so callers never receive a partial list.
    TRY(auto profile, read_profile(entry));
    profiles.push_back(std::move(profile));
  }
  return profiles;
}

Result<std::unordered_map<std::string, std::string>> parse_known_hosts(std::string_view text) {
  TRY(auto document, parse_json(text, false));
  if (!document.is_object())
    return AppError::json(std::string("invalid type: ") + document.type_name() + ", expected a map");
  std::unordered_map<std::string, std::string> hosts;
  for (const auto& [key, value] : document.items()) {
    // The message names the entry's key and the type found, not the value.
    if (!value.is_string()) return invalid_type(value, key.c_str(), "a string");
    hosts[key] = value.get<std::string>();
  }
  return hosts;
}

Result<ServerInput> read_server_input(const nlohmann::json& value) {
  TRY(auto fields, record_fields(value, kInputShape));
  ServerInput input;
  TRY_STATUS(read_shared_fields(fields, kInputShape, input));
  // Positions 9 to 11 hold the secrets here, where a profile has its flags. A missing or null
  // secret becomes nullopt and "" stays an empty text; apply_secret treats the two differently,
  // keeping the entry for one and deleting it for the other.
  TRY(input.password, optional_text_field(fields, kInputShape, kGroup + 1));
  TRY(input.passphrase, optional_text_field(fields, kInputShape, kGroup + 2));
  TRY(input.sudo_password, optional_text_field(fields, kInputShape, kGroup + 3));
  return input;
}

// Uses ordered_json because it keeps insertion order, where the plain json type would sort the
// keys. An absent optional is written as null, which optional_text_field reads back as nullopt.
nlohmann::ordered_json profile_to_json(const ServerProfile& profile) {
  auto optional = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["id"] = profile.id;
  object["name"] = profile.name;
  object["host"] = profile.host;
  object["port"] = profile.port;
  object["username"] = profile.username;
  object["authMethod"] = auth_method_name(profile.auth_method);
  object["keyPath"] = optional(profile.key_path);
  object["color"] = optional(profile.color);
  object["group"] = optional(profile.group);
  object["hasPassword"] = profile.has_password;
  object["hasPassphrase"] = profile.has_passphrase;
  object["hasSudoPassword"] = profile.has_sudo_password;
  return object;
}

Result<std::string> profiles_file_text(const std::vector<ServerProfile>& profiles) {
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (const auto& profile : profiles) document.push_back(profile_to_json(profile));
  return dump_pretty(document);
}

Result<std::string> known_hosts_file_text(const std::unordered_map<std::string, std::string>& hosts) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // Entries come out in the iteration order of the hash map, so their order in the file carries no
  // meaning.
  for (const auto& [key, fingerprint] : hosts) document[key] = fingerprint;
  return dump_pretty(document);
}

}  // namespace tolvanrik
