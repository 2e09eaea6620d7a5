/*
 * Decodes UTF-8 and converts Base64. decode_utf8 reads one sequence at the front of a text and
 * reports its length; the validity check, the lossy copy and the trimming advance by that length,
 * so it must never be zero or the lossy copy would not end. Base64 encoding goes through OpenSSL,
 * while decoding is done here with strict rules for padding.
 */
#include "lib/text.h"

#include <openssl/evp.h>

#include <cstdint>

namespace tolvanrik {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t point) {
  return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
         point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
         point == 0x202F || point == 0x205F || point == 0x3000;
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view text) {
  Utf8Sequence sequence;
  // Empty input answers invalid with length 1, so callers test for empty before they remove that
  // many bytes.
  if (text.empty()) return sequence;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1, true};
  // The ranges of well-formed sequences: the second byte's bounds exclude
  // overlong forms, surrogates and points above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return sequence;
  }
  std::size_t good = 1;
  while (good < length && good < text.size()) {
    const auto next = static_cast<unsigned char>(text[good]);
    // Only the second byte has the narrowed bounds; later ones take the full continuation range.
    const unsigned char min = good == 1 ? low : 0x80, max = good == 1 ? high : 0xBF;
    if (next < min || next > max) break;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    point = (point << 6) | (next & 0x3F);
    ++good;
  }
  // The byte that broke the sequence is not counted, so it is decoded afresh: E2 82 41 gives
  // length 2, then 'A'. A text cut short ends here too.
  if (good < length) return {0, good, false};
  return {point, length, true};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = decode_utf8(text);
    if (!sequence.valid) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = decode_utf8(bytes);
    if (sequence.valid)
      text.append(bytes.substr(0, sequence.length));
    else
      text += kReplacement;
    bytes.remove_prefix(sequence.length);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence first = decode_utf8(text);
    if (!first.valid || !is_white_space(first.point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to a possible lead: in 'a' E3 80 80 from
    // offset 3 to 1.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    const Utf8Sequence last = decode_utf8(text.substr(start));
    // The sequence must reach the very end: in 20 80 the space decodes with length 1, not 2, so
    // the stray byte stops the trimming.
    if (!last.valid || last.length != text.size() - start || !is_white_space(last.point)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters for every three bytes, rounded up: 4 bytes give 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  // Empty text passes and decodes to no bytes.
  if (text.size() % 4 != 0) return AppError::msg("Invalid data: the length is not a multiple of four");
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int values[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[group + i];
      // '=' counts as padding only in the last two places of the last group; elsewhere
      // base64_value refuses it.
      if (c == '=' && last && i >= 2) {
        values[i] = 0;
        ++padding;
        continue;
      }
      // After a '=' no other symbol may follow: "TQ=A" fails at offset 3.
      values[i] = padding ? -1 : base64_value(c);
      if (values[i] < 0)
        return AppError::msg("Invalid data: invalid symbol at offset " + std::to_string(group + i));
    }
    // Four 6-bit values make 24 bits: "TWE=" is 19, 22, 4, 0, or 0x4D6100, and its one '=' drops
    // the last byte, leaving "Ma".
    const std::uint32_t triple = (values[0] << 18) | (values[1] << 12) | (values[2] << 6) | values[3];
    // Canonical: the bits that padding leaves out must be zero.
    if ((padding == 1 && (values[2] & 0x3)) || (padding == 2 && (values[1] & 0xF)))
      return AppError::msg("Invalid data: invalid last symbol at offset " +
                           std::to_string(group + 3 - padding));
    bytes += static_cast<char>(triple >> 16);
    if (padding < 2) bytes += static_cast<char>((triple >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(triple & 0xFF);
  }
  return bytes;
}

}  // namespace tolvanrik
