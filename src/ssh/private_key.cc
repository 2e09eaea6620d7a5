#include "ssh/private_key.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ssh/putty_key.h"

namespace tolvanrik {

std::string expand_key_path(const std::string& key_path) {
  if (key_path.size() <= 1 || key_path.rfind("~/", 0) != 0) return key_path;
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  if (!home) return key_path;
  return (std::filesystem::path(home) / key_path.substr(2)).string();
}

Result<KeyPtr> decode_private_key(std::string_view text, const std::optional<std::string>& passphrase) {
  std::string openssh_text;
  std::string_view decodable = text;
  if (is_putty_key(text)) {
    TRY(openssh_text, putty_key_to_openssh(text, passphrase.value_or("")));
    decodable = openssh_text;
  }
  // Never a null passphrase: libssh would then let OpenSSL ask on the terminal.
  const std::string phrase = passphrase.value_or("");
  const std::string owned(decodable);
  ssh_key raw = nullptr;
  const int rc = ssh_pki_import_privkey_base64(owned.c_str(), phrase.c_str(), nullptr, nullptr, &raw);
  if (!openssh_text.empty()) OPENSSL_cleanse(openssh_text.data(), openssh_text.size());
  if (rc != SSH_OK || !raw)
    return AppError::key("the file is not a private key that can be read, or its passphrase is wrong");
  return KeyPtr(raw);
}

Result<KeyPtr> load_private_key(const std::string& path, const std::optional<std::string>& passphrase) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return AppError::io_errno(errno);
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return AppError::io_errno(errno);
  std::string text = content.str();
  auto key = decode_private_key(text, passphrase);
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

}  // namespace tolvanrik
