// Host-key fingerprints in the form people compare with OpenSSH's:
// "SHA256:" and the unpadded Base64 of the key blob's SHA-256 digest.
#pragma once

#include <optional>
#include <string>

#include <libssh/libssh.h>

namespace tolvanrik {

std::optional<std::string> key_fingerprint(ssh_key key);
// The key's kind as people name it beside a fingerprint: "ED25519", "RSA",
// "ECDSA", ...
std::string key_type_name(ssh_key key);

struct ServerKey {
  std::string fingerprint;
  std::string type;  // key_type_name
};
// The key the server presented, once key exchange got that far.
std::optional<ServerKey> server_key(ssh_session session);

}  // namespace tolvanrik
