#include "ssh/host_key.h"

#include "lib/bridge.h"
#include "lib/text.h"
#include "ssh/ssh_handles.h"

namespace tolvanrik {

std::optional<std::string> key_fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return std::nullopt;
  std::string digest(reinterpret_cast<const char*>(hash), length);
  ssh_clean_pubkey_hash(&hash);
  std::string encoded = base64_encode(digest);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  return "SHA256:" + encoded;
}

std::optional<std::string> server_key_fingerprint(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || !raw) return std::nullopt;
  KeyPtr key(raw);
  return key_fingerprint(key.get());
}

}  // namespace tolvanrik
