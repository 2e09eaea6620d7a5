// The one quoting helper for POSIX shell command lines: every value that
// reaches a remote command line goes through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvanrik {

// One word of a POSIX shell command: 'it'\''s'.
inline std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// The size of shell_quote(text), without building it: each ' takes four
// bytes, and the word gains its two enclosing quotes.
inline std::size_t shell_quoted_size(std::string_view text) {
  return text.size() + 3 * static_cast<std::size_t>(std::count(text.begin(), text.end(), '\'')) + 2;
}

}  // namespace tolvanrik
