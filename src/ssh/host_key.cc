#include "ssh/host_key.h"

#include <cctype>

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

std::string key_type_name(ssh_key key) {
  switch (ssh_key_type(key)) {
    case SSH_KEYTYPE_ED25519: return "ED25519";
    case SSH_KEYTYPE_RSA: return "RSA";
    case SSH_KEYTYPE_ECDSA:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521: return "ECDSA";
    case SSH_KEYTYPE_DSS: return "DSA";
    default: break;
  }
  // Kinds seldom met as host keys keep their protocol name, in capitals.
  const char* protocol_name = ssh_key_type_to_char(ssh_key_type(key));
  std::string name = protocol_name ? protocol_name : "unknown";
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::optional<ServerKey> server_key(ssh_session session) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK || !raw) return std::nullopt;
  KeyPtr key(raw);
  auto fingerprint = key_fingerprint(key.get());
  if (!fingerprint) return std::nullopt;
  return ServerKey{std::move(*fingerprint), key_type_name(key.get())};
}

}  // namespace tolvanrik
