/*
 * Parses minisign keys and signatures and checks them with libsodium. Both parsers split the text
 * into lines, decode the Base64 and accept exact byte lengths only. verify_minisign first runs
 * verify_trusted_comment, which compares key ids and checks the global signature; then
 * signed_message reads the file, and the main signature is checked over its result. The first step
 * that fails ends the check with its error.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <vector>

namespace tolvanrik::platform {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, an 8-byte key id and a 64-byte signature, 74 bytes in all.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
// The same first 10 bytes, then the 32-byte key: 42 bytes.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
// Prehashed files are read in pieces; a legacy signature needs the whole
// file in memory, so it is accepted only for files up to this size.
constexpr std::uintmax_t kLegacyFileLimit = 256ull << 20;

AppError invalid(std::string what) { return AppError::msg("Invalid minisign " + what); }

// sodium_init returns 1 when the library was already started, so only a negative result is a
// failure. The static keeps the first answer.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Rounded up so the result always fits: 56 characters reserve 45 bytes, of which a public key
  // fills 42. The resize below cuts off the rest.
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // With no characters to ignore and no end pointer, anything outside the Base64, even a space or
  // line break, is an error. Callers therefore trim first.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// line break adds no empty line, but blank lines in between are kept, so the parsers can go by
// position.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

Result<MinisignPublicKey> key_from_line(std::string_view line) {
  const std::optional<std::vector<std::uint8_t>> bytes = decode_base64(trim(line));
  // The size is checked before the first two bytes are read. "Ed" is the one key algorithm
  // accepted.
  if (!bytes || bytes->size() != kPublicKeyBytes || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return invalid("public key");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
  return key;
}

// An id stored as bytes 01 02 03 04 05 06 07 08 gives "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian number.
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += digits[*byte >> 4];
    text += digits[*byte & 15];
  }
  return text;
}

// Returns the bytes the signature was made over: the whole file for a legacy signature, its
// 64-byte hash for a prehashed one.
Result<std::vector<std::uint8_t>> signed_message(const MinisignSignature& signature,
                                                 const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return AppError::msg("Cannot read " + file.string() + " to verify it");
  std::vector<std::uint8_t> message;
  if (!signature.prehashed) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size > kLegacyFileLimit)
      return AppError::msg("The file is too large for a legacy signature");
    message.resize(size);
    // A file that has shrunk since its size was taken makes this read fail, so no zero-filled tail
    // is passed on as content.
    if (!in.read(reinterpret_cast<char*>(message.data()), static_cast<std::streamsize>(size)))
      return AppError::msg("Cannot read " + file.string() + " to verify it");
    return message;
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(1 << 16);
  // The last read normally comes up short and ends the loop, but gcount still tells how many bytes
  // it got, and those are hashed too.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // A read error also ends the loop; only reaching the end of the file means the hash covers all
  // of it.
  if (!in.eof()) return AppError::msg("Cannot read " + file.string() + " to verify it");
  message.resize(crypto_generichash_BYTES_MAX);
  crypto_generichash_final(&state, message.data(), message.size());
  return message;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  text = trim(text);
  // A key file carries a comment line; its Base64 form starts with that
  // comment's Base64 ("untrusted comment: " is "dW50cnVzdGVk...").
  std::string file_text(text);
  // A bare key line cannot be mistaken for this form, as the Base64 of "Ed" begins with "RW".
  if (text.starts_with("dW50cnVzdGVk")) {
    const std::optional<std::vector<std::uint8_t>> decoded = decode_base64(text);
    if (!decoded) return invalid("public key");
    // Copied into file_text because the lines below are views and `decoded` ends with this block.
    file_text.assign(decoded->begin(), decoded->end());
  }
  const std::vector<std::string_view> lines = lines_of(file_text);
  if (lines.size() == 1) return key_from_line(lines[0]);
  // Empty input yields no lines and is refused here. Lines after the second are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) return invalid("public key");
  return key_from_line(lines[1]);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const std::vector<std::string_view> lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
    return invalid("signature");
  // Blank lines may follow the four expected ones; other text there makes the signature invalid.
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim(lines[i]).empty()) return invalid("signature");

  const std::optional<std::vector<std::uint8_t>> bytes = decode_base64(trim(lines[1]));
  if (!bytes || bytes->size() != kSignatureBytes) return invalid("signature");
  MinisignSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
  // The case of the second letter alone tells a prehashed signature from a legacy one.
  if (algorithm == "ED")
    signature.prehashed = true;
  else if (algorithm != "Ed")
    return invalid("signature: unknown algorithm");
  std::copy_n(bytes->begin() + 2, signature.key_id.size(), signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, signature.signature.size(), signature.signature.begin());

  // Not trimmed, because the global signature covers the comment's exact bytes; a trailing space
  // is part of it. Only the line ending is gone, taken off by lines_of.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const std::optional<std::vector<std::uint8_t>> global = decode_base64(trim(lines[3]));
  if (!global || global->size() != signature.global_signature.size()) return invalid("signature");
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return AppError::msg("The signature library cannot start");
  // Comparing ids gives a clear message for a wrong key. It proves nothing by itself; the check
  // against the key below does that.
  if (signature.key_id != key.key_id)
    return AppError::msg("The signature was made with key " + key_id_text(signature.key_id) +
                         ", not with the trusted key " + key_id_text(key.key_id));
  // The global signature covers the signature and the trusted comment, so
  // that the comment cannot be swapped.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The order must match what was signed: the 64 signature bytes, then the comment without its
  // prefix. A 20-byte comment makes an 84-byte message.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0)
    return AppError::msg("The signature's trusted comment does not verify");
  return ok_status();
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       const std::filesystem::path& file) {
  // Comes first because it also starts libsodium, which the hashing needs, and turns away a wrong
  // key before the file is read.
  TRY_STATUS(verify_trusted_comment(key, signature));
  TRY(const std::vector<std::uint8_t> message, signed_message(signature, file));
  // The same call serves both kinds of signature, since signed_message has already chosen between
  // file and hash.
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                  key.key.data()) != 0)
    return AppError::msg("The signature does not match the file");
  return ok_status();
}

}  // namespace tolvanrik::platform
