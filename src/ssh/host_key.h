// Host-key fingerprints in the form people compare with OpenSSH's:
// "SHA256:" and the unpadded Base64 of the key blob's SHA-256 digest.
#pragma once

#include <optional>
#include <string>

#include <libssh/libssh.h>

namespace tolvanrik {

std::optional<std::string> key_fingerprint(ssh_key key);
// The fingerprint of the key the server presented, once key exchange got that far.
std::optional<std::string> server_key_fingerprint(ssh_session session);

}  // namespace tolvanrik
