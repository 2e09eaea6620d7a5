// Text helpers shared by the whole core: UTF-8 decoding, white space and
// Base64. One decoder serves every UTF-8 check, so that all of them agree on
// what well-formed text is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tolvanrik {

// One UTF-8 sequence at the start of a text: its code point and length when
// well-formed (no overlong forms, no surrogates, nothing above U+10FFFF);
// else `valid` is false and `length` counts the bytes of the broken prefix,
// at least one.
struct Utf8Sequence {
  char32_t point = 0;
  std::size_t length = 1;
  bool valid = false;
};
Utf8Sequence decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text: each broken sequence becomes one U+FFFD, up to the
// byte that broke it.
std::string utf8_lossy(std::string_view bytes);

// `text` without the white space at both ends (Unicode's list, UTF-8 aware).
std::string_view trim_white_space(std::string_view text);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard Base64 with canonical padding only; the error says what is wrong.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tolvanrik
