// Private keys for public-key login: OpenSSH, PEM (PKCS#1, SEC1, PKCS#8,
// encrypted or not) and PuTTY files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "ssh/ssh_handles.h"

namespace tolvanrik {

// "~/x" becomes $HOME/x (else $USERPROFILE/x); anything else stays as typed.
std::string expand_key_path(const std::string& key_path);

// The decoded key; the error's text says why it could not be read.
Result<KeyPtr> decode_private_key(std::string_view text, const std::optional<std::string>& passphrase);
Result<KeyPtr> load_private_key(const std::string& path, const std::optional<std::string>& passphrase);

}  // namespace tolvanrik
