// Reader for PuTTY private-key files (versions 2 and 3). libssh cannot read
// them, so the key is checked and decrypted here and handed on in the
// OpenSSH private-key form, which libssh reads.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace tolvanrik {

bool is_putty_key(std::string_view text);

// The same key as an unencrypted "OPENSSH PRIVATE KEY" text. Fails on a
// wrong passphrase (the file's MAC does not match), an unsupported key type
// or a damaged file; the error is a Key error with the reason.
Result<std::string> putty_key_to_openssh(std::string_view text, std::string_view passphrase);

}  // namespace tolvanrik
