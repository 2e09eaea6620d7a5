/*
 * Reads the JSON arguments of one call into typed values, or into an error that names the key and
 * the command. The readers look their key up through find(), which keeps a missing key apart from
 * one that is present but null. Optional readers take both as not given; typed required readers
 * refuse both, with different texts, while value() passes a null on. Reading leaves the arguments
 * unchanged, so the order of reads matters only for which error comes first.
 */
#include "lib/command_context.h"

#include <charconv>
#include <limits>

namespace tolvanrik {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Names a refused value for the error text. Scalars show their content, so the number 22 gives
// "integer `22`" and the string gives "string "22"" with its quotes, which tells the two apart.
// Arrays and objects are named by kind only, which keeps a large argument out of the message.
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

}  // namespace

AppError CommandContext::invalid(std::string_view key, std::string_view explanation) const {
  return AppError::msg("invalid args `" + std::string(key) + "` for command `" + command_ +
                       "`: " + std::string(explanation));
}

// The pointer leads into args_ and is valid only as long as this context. Arguments that aren't an
// object count as having no keys, so a required reader reports its key as missing.
const Json* CommandContext::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto found = args_.find(key);
  return found == args_.end() ? nullptr : &*found;
}

Result<Json> CommandContext::value(std::string_view key) const {
  const Json* found = find(key);
  if (!found) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  return *found;
}

Result<std::string> CommandContext::text(std::string_view key) const {
  const Json* found = find(key);
  if (!found) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  if (!found->is_string()) return invalid(key, "invalid type: " + describe(*found) + ", expected a string");
  return found->get<std::string>();
}

// Something that is no number fails as an invalid type, a number that doesn't fit as an invalid
// value. With a max of 65535, 70000 is whole but too large and gives "invalid value: integer
// `70000`, expected u16"; -1 and 22.0 fail the whole-number test and end in the same branch.
Result<std::uint64_t> CommandContext::unsigned_number(std::string_view key, std::uint64_t max,
                                                      const char* expected) const {
  const Json* found = find(key);
  if (!found) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  if (!found->is_number())
    return invalid(key, "invalid type: " + describe(*found) + ", expected " + expected);
  // The unsigned test comes first because a stored value of 2^63 or more would turn negative when
  // read as int64. The second half admits non-negative numbers that are stored as signed, as those
  // built from a C++ int are.
  const bool whole =
      found->is_number_unsigned() || (found->is_number_integer() && found->get<std::int64_t>() >= 0);
  if (whole && found->get<std::uint64_t>() <= max) return found->get<std::uint64_t>();
  return invalid(key, "invalid value: " + describe(*found) + ", expected " + expected);
}

Result<std::uint16_t> CommandContext::u16(std::string_view key) const {
  TRY(auto number, unsigned_number(key, std::numeric_limits<std::uint16_t>::max(), "u16"));
  // The cast loses nothing, since unsigned_number has already held the value to the 16-bit
  // maximum.
  return static_cast<std::uint16_t>(number);
}

Result<std::uint32_t> CommandContext::u32(std::string_view key) const {
  TRY(auto number, unsigned_number(key, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(number);
}

Result<std::optional<std::uint64_t>> CommandContext::optional_u64(std::string_view key) const {
  const Json* found = find(key);
  // Checked here because unsigned_number would refuse both a missing key and a null.
  if (!found || found->is_null()) return std::optional<std::uint64_t>();
  TRY(auto number, unsigned_number(key, std::numeric_limits<std::uint64_t>::max(), "u64"));
  return std::optional<std::uint64_t>(number);
}

Result<std::optional<bool>> CommandContext::optional_bool(std::string_view key) const {
  const Json* found = find(key);
  if (!found || found->is_null()) return std::optional<bool>();
  if (!found->is_boolean()) return invalid(key, "invalid type: " + describe(*found) + ", expected a boolean");
  return std::optional<bool>(found->get<bool>());
}

Result<std::optional<std::string>> CommandContext::optional_text(std::string_view key) const {
  const Json* found = find(key);
  if (!found || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return invalid(key, "invalid type: " + describe(*found) + ", expected a string");
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::vector<std::string>> CommandContext::text_list(std::string_view key) const {
  const Json* found = find(key);
  if (!found) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  if (!found->is_array()) return invalid(key, "invalid type: " + describe(*found) + ", expected a sequence");
  std::vector<std::string> texts;
  // The first element that isn't a string fails the whole list, and the message describes that
  // element, not the list. An empty array gives an empty list.
  for (const auto& element : *found) {
    if (!element.is_string())
      return invalid(key, "invalid type: " + describe(element) + ", expected a string");
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// Turns a reference such as "__CHANNEL__:7" into a channel with id 7. Each successful call runs
// the factory again, and a factory from sequenced_channels then makes a new channel that numbers
// from 0, so a command should read a given key only once.
Result<std::shared_ptr<Channel>> CommandContext::channel(std::string_view key) const {
  const Json* found = find(key);
  if (!found) return invalid(key, "command " + command_ + " missing required key " + std::string(key));
  const AppError bad = invalid(key, "expected a channel reference of the form __CHANNEL__:<number>");
  if (!found->is_string()) return bad;
  const auto& text = found->get_ref<const std::string&>();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (text.rfind(kChannelPrefix, 0) != 0) return bad;
  const char* begin = text.data() + kChannelPrefix.size();
  const char* end = text.data() + text.size();
  std::uint64_t id = 0;
  auto [last, error] = std::from_chars(begin, end, id);
  // from_chars stops at the first character that is no digit, so "7x" is caught by last != end. A
  // sign, a number beyond 64 bits or nothing after the prefix is refused too.
  if (error != std::errc() || last != end || begin == end) return bad;
  if (!make_channel_) return bad;
  return make_channel_(id);
}

}  // namespace tolvanrik
