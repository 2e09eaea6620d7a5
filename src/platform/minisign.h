// Checks minisign signatures with libsodium: the Ed25519 signature over the
// file (or over its BLAKE2b-512 hash for prehashed signatures), then the
// global signature that binds the trusted comment to it, as minisign -V does.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tolvanrik::platform {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash is signed
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The Base64 of a whole public key file (the form the build setting holds),
// the key file's text itself, or its key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a signature file: untrusted comment, signature, trusted
// comment, global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Succeeds when the signature was made with `key` and its trusted comment is
// the one signed with it; needs no file, so the comment can be read before a
// download.
Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Succeeds only when both signatures verify against `key` for the file's
// bytes as they are on disk now.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       const std::filesystem::path& file);

}  // namespace tolvanrik::platform
