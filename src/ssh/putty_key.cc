#include "ssh/putty_key.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "lib/bridge.h"
#include "lib/text.h"

namespace tolvanrik {

namespace {

using Bytes = std::string;

AppError bad(const std::string& why) { return AppError::key("PuTTY key: " + why); }

std::optional<Bytes> base64_decode(std::string_view text) {
  Bytes clean;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) clean += c;
  auto decoded = decode_base64(clean);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

void put_u32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}
void put_string(Bytes& out, std::string_view value) {
  put_u32(out, static_cast<std::uint32_t>(value.size()));
  out.append(value);
}

// Reads SSH wire strings (mpints are strings too) from a blob.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}
  std::optional<std::string_view> string() {
    if (data_.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(data_[i]);
    if (data_.size() - 4 < length) return std::nullopt;
    std::string_view value = data_.substr(4, length);
    data_.remove_prefix(4 + length);
    return value;
  }

 private:
  std::string_view data_;
};

struct PuttyFile {
  int version = 0;
  std::string algorithm, encryption, comment;
  Bytes public_blob, private_blob, mac;
  std::map<std::string, std::string> fields;
};

Result<PuttyFile> parse_file(std::string_view text) {
  PuttyFile file;
  std::vector<std::string> lines;
  std::istringstream stream{std::string(text)};
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::size_t at = 0;
  auto header = [&](std::string& key, std::string& value) {
    if (at >= lines.size()) return false;
    const auto colon = lines[at].find(": ");
    if (colon == std::string::npos) return false;
    key = lines[at].substr(0, colon);
    value = lines[at].substr(colon + 2);
    ++at;
    return true;
  };
  auto block = [&](const std::string& count_text, Bytes& out) -> bool {
    int count = 0;
    try {
      count = std::stoi(count_text);
    } catch (...) {
      return false;
    }
    if (count < 0 || at + static_cast<std::size_t>(count) > lines.size()) return false;
    std::string joined;
    for (int i = 0; i < count; ++i) joined += lines[at++];
    auto decoded = base64_decode(joined);
    if (!decoded) return false;
    out = std::move(*decoded);
    return true;
  };
  std::string key, value;
  if (!header(key, value)) return bad("not a PuTTY key file");
  if (key == "PuTTY-User-Key-File-2")
    file.version = 2;
  else if (key == "PuTTY-User-Key-File-3")
    file.version = 3;
  else
    return bad("unsupported file version (" + key + ")");
  file.algorithm = value;
  while (header(key, value)) {
    if (key == "Public-Lines") {
      if (!block(value, file.public_blob)) return bad("damaged public key lines");
    } else if (key == "Private-Lines") {
      if (!block(value, file.private_blob)) return bad("damaged private key lines");
    } else {
      file.fields[key] = value;
    }
  }
  file.encryption = file.fields["Encryption"];
  file.comment = file.fields["Comment"];
  auto mac = hex_decode(file.fields["Private-MAC"]);
  if (!mac || mac->empty()) return bad("missing or damaged Private-MAC");
  file.mac = *mac;
  if (file.encryption != "none" && file.encryption != "aes256-cbc")
    return bad("unsupported encryption " + file.encryption);
  return file;
}

struct Secrets {
  Bytes cipher_key, iv, mac_key;
};

Result<Secrets> derive_v2(std::string_view passphrase, bool encrypted) {
  Secrets secrets;
  if (encrypted) {
    for (std::uint32_t counter = 0; counter < 2; ++counter) {
      Bytes input;
      put_u32(input, counter);
      input.append(passphrase);
      unsigned char digest[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
      secrets.cipher_key.append(reinterpret_cast<char*>(digest), sizeof digest);
      OPENSSL_cleanse(input.data(), input.size());
    }
    secrets.cipher_key.resize(32);
    secrets.iv.assign(16, '\0');
  }
  Bytes input = "putty-private-key-file-mac-key";
  if (encrypted) input.append(passphrase);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  secrets.mac_key.assign(reinterpret_cast<char*>(digest), sizeof digest);
  OPENSSL_cleanse(input.data(), input.size());
  return secrets;
}

Result<Secrets> derive_v3(const PuttyFile& file, std::string_view passphrase, bool encrypted) {
  Secrets secrets;
  if (!encrypted) return secrets;  // the MAC key is empty
  auto field = [&](const char* name) -> std::string {
    auto found = file.fields.find(name);
    return found == file.fields.end() ? std::string() : found->second;
  };
  const std::string kdf = field("Key-Derivation");
  argon2_type type;
  if (kdf == "Argon2id")
    type = Argon2_id;
  else if (kdf == "Argon2i")
    type = Argon2_i;
  else if (kdf == "Argon2d")
    type = Argon2_d;
  else
    return bad("unsupported key derivation " + kdf);
  auto salt = hex_decode(field("Argon2-Salt"));
  std::uint32_t memory = 0, passes = 0, parallelism = 0;
  try {
    memory = static_cast<std::uint32_t>(std::stoul(field("Argon2-Memory")));
    passes = static_cast<std::uint32_t>(std::stoul(field("Argon2-Passes")));
    parallelism = static_cast<std::uint32_t>(std::stoul(field("Argon2-Parallelism")));
  } catch (...) {
    return bad("damaged key derivation parameters");
  }
  // Bounds keep a hostile file from asking for gigabytes or hours.
  if (!salt || memory > (1u << 22) || passes > 10000 || parallelism == 0 || parallelism > 64)
    return bad("damaged key derivation parameters");
  Bytes derived(80, '\0');
  const int rc =
      argon2_hash(passes, memory, parallelism, passphrase.data(), passphrase.size(), salt->data(),
                  salt->size(), derived.data(), derived.size(), nullptr, 0, type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return bad(std::string("key derivation failed: ") + argon2_error_message(rc));
  secrets.cipher_key = derived.substr(0, 32);
  secrets.iv = derived.substr(32, 16);
  secrets.mac_key = derived.substr(48, 32);
  OPENSSL_cleanse(derived.data(), derived.size());
  return secrets;
}

Result<Bytes> decrypt(const Bytes& data, const Secrets& secrets) {
  if (data.size() % 16 != 0) return bad("damaged private key lines");
  Bytes plain(data.size(), '\0');
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  int length = 0, final_length = 0;
  bool ok = context &&
            EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(secrets.cipher_key.data()),
                               reinterpret_cast<const unsigned char*>(secrets.iv.data())) == 1 &&
            EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
            EVP_DecryptUpdate(context, reinterpret_cast<unsigned char*>(plain.data()), &length,
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1 &&
            EVP_DecryptFinal_ex(context, reinterpret_cast<unsigned char*>(plain.data()) + length,
                                &final_length) == 1;
  EVP_CIPHER_CTX_free(context);
  if (!ok) return bad("decryption failed");
  return plain;
}

bool mac_matches(const PuttyFile& file, const Bytes& private_plain, const Secrets& secrets) {
  Bytes input;
  put_string(input, file.algorithm);
  put_string(input, file.encryption);
  put_string(input, file.comment);
  put_string(input, file.public_blob);
  put_string(input, private_plain);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* md = file.version == 2 ? EVP_sha1() : EVP_sha256();
  HMAC(md, secrets.mac_key.data(), static_cast<int>(secrets.mac_key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest, &length);
  OPENSSL_cleanse(input.data(), input.size());
  return length == file.mac.size() && CRYPTO_memcmp(digest, file.mac.data(), length) == 0;
}

// The key fields in the order of the OpenSSH private-key section.
Result<Bytes> openssh_key_fields(const PuttyFile& file, const Bytes& private_plain) {
  WireReader pub(file.public_blob), priv(private_plain);
  Bytes out;
  auto type = pub.string();
  if (!type || *type != file.algorithm) return bad("the public key does not match the algorithm");
  if (file.algorithm == "ssh-ed25519") {
    auto point = pub.string();
    auto seed = priv.string();
    if (!point || !seed || point->size() != 32 || seed->size() != 32) return bad("damaged Ed25519 key");
    put_string(out, *type);
    put_string(out, *point);
    put_string(out, std::string(*seed) + std::string(*point));
    return out;
  }
  if (file.algorithm == "ssh-rsa") {
    auto e = pub.string(), n = pub.string();
    auto d = priv.string(), p = priv.string(), q = priv.string(), iqmp = priv.string();
    if (!e || !n || !d || !p || !q || !iqmp) return bad("damaged RSA key");
    put_string(out, *type);
    for (auto part : {*n, *e, *d, *iqmp, *p, *q}) put_string(out, part);
    return out;
  }
  if (file.algorithm.rfind("ecdsa-sha2-", 0) == 0) {
    auto curve = pub.string(), point = pub.string();
    auto scalar = priv.string();
    if (!curve || !point || !scalar) return bad("damaged ECDSA key");
    put_string(out, *type);
    put_string(out, *curve);
    put_string(out, *point);
    put_string(out, *scalar);
    return out;
  }
  return bad("unsupported key type " + file.algorithm);
}

std::string armor(const Bytes& blob) {
  std::string encoded = base64_encode(blob);
  std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < encoded.size(); i += 70) text += encoded.substr(i, 70) + "\n";
  text += "-----END OPENSSH PRIVATE KEY-----\n";
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return text;
}

}  // namespace

bool is_putty_key(std::string_view text) { return text.rfind("PuTTY-User-Key-File-", 0) == 0; }

Result<std::string> putty_key_to_openssh(std::string_view text, std::string_view passphrase) {
  TRY(PuttyFile file, parse_file(text));
  const bool encrypted = file.encryption == "aes256-cbc";
  if (encrypted && passphrase.empty()) return bad("the key is encrypted and no passphrase is set");
  TRY(Secrets secrets,
      file.version == 2 ? derive_v2(passphrase, encrypted) : derive_v3(file, passphrase, encrypted));
  Bytes plain = file.private_blob;
  if (encrypted) {
    TRY(plain, decrypt(file.private_blob, secrets));
  }
  if (!mac_matches(file, plain, secrets)) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return bad(encrypted ? "wrong passphrase" : "the file is damaged (MAC mismatch)");
  }
  auto fields = openssh_key_fields(file, plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!fields) return std::move(fields).error();

  std::uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  Bytes section;
  put_u32(section, check);
  put_u32(section, check);
  section += *fields;
  put_string(section, file.comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  Bytes blob("openssh-key-v1", 15);  // with its terminating zero byte
  put_string(blob, "none");
  put_string(blob, "none");
  put_string(blob, "");
  put_u32(blob, 1);
  put_string(blob, file.public_blob);
  put_string(blob, section);
  std::string result = armor(blob);
  OPENSSL_cleanse(section.data(), section.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  OPENSSL_cleanse(fields->data(), fields->size());
  return result;
}

}  // namespace tolvanrik
