// The process's own command-line arguments: --automation, and the test
// settings that count only with it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvanrik::platform {

// Under --automation the window is in the hands of a WebDriver client, which
// can already do anything the window can.
inline bool automation_requested(const std::vector<std::string>& arguments) {
  return std::ranges::find(arguments, "--automation") != arguments.end();
}

// The value of `name=VALUE`, the first one given.
inline std::optional<std::string> argument_value(const std::vector<std::string>& arguments,
                                                 std::string_view name) {
  for (const std::string& argument : arguments)
    if (argument.starts_with(name) && argument.size() > name.size() && argument[name.size()] == '=')
      return argument.substr(name.size() + 1);
  return std::nullopt;
}

}  // namespace tolvanrik::platform
