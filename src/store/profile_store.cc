/*
 * Keeps the profile list in memory and in servers.json, and its secrets in the credential store.
 * The functions that take a Store hold profiles_mutex from start to end, so a change to the list
 * and the rewrite of the file form one step for other callers. Each change writes the whole list
 * through write_profiles, which takes no lock itself.
 */
#include "store/profile_store.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include <openssl/rand.h>

#include "store/credentials.h"
#include "store/profile_json.h"
#include "store/stored_file.h"

namespace tolvanrik {

namespace {

std::string trimmed(const std::string& text) { return std::string(trim_white_space(text)); }

// None for a missing or blank text, else the text as given.
std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();  // no randomness: fatal
  // Sets the version and variant bits that mark a random UUID: in byte 6, 0xAB becomes 0x4B, and
  // in byte 8, 0xFF becomes 0xBF.
  bytes[6] = (bytes[6] & 0x0F) | 0x40;
  bytes[8] = (bytes[8] & 0x3F) | 0x80;
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::filesystem::path servers_file(const Store& store) { return store.data_dir / "servers.json"; }

}  // namespace

std::vector<ServerProfile> list_profiles(Store& store) {
  std::lock_guard lock(store.profiles_mutex);
  return store.profiles;
}

Result<ServerProfile> get_profile(Store& store, const std::string& id) {
  std::lock_guard lock(store.profiles_mutex);
  auto found = std::find_if(store.profiles.begin(), store.profiles.end(),
                            [&](const ServerProfile& profile) { return profile.id == id; });
  if (found == store.profiles.end()) return AppError::msg("Server not found");
  return *found;
}

Result<ServerProfile> save_profile(Store& store, const ServerInput& input) {
  std::lock_guard lock(store.profiles_mutex);
  ServerProfile record;
  // An id that matches no profile is kept, and the record is added under it; an empty id counts as
  // none.
  record.id = input.id && !input.id->empty() ? *input.id : random_uuid_v4();
  auto existing = std::find_if(store.profiles.begin(), store.profiles.end(),
                               [&](const ServerProfile& profile) { return profile.id == record.id; });
  // Equals the size of the list for a new profile, which later selects push_back.
  const std::size_t position = static_cast<std::size_t>(existing - store.profiles.begin());
  if (existing != store.profiles.end()) {
    // apply_secret leaves a flag alone when its secret is absent from the input, so without these
    // copies an edit that sends no secrets would clear the flags.
    record.has_password = existing->has_password;
    record.has_passphrase = existing->has_passphrase;
    record.has_sudo_password = existing->has_sudo_password;
  }
  record.name = trimmed(input.name);
  record.host = trimmed(input.host);
  record.port = input.port;
  record.username = trimmed(input.username);
  record.auth_method = input.auth_method;
  record.key_path = unless_blank(input.key_path);
  record.color = input.color;
  record.group = unless_blank(input.group);
  // Works on the trimmed texts: a name of blanks with user "root" and host "box" becomes
  // "root@box".
  if (record.name.empty()) record.name = record.username + "@" + record.host;

  CredentialStore* credentials = store.credentials.get();
  // Runs before the list is touched: a failure returns here, and no profile is recorded with a
  // flag for a secret that was not stored.
  TRY_STATUS(
      apply_secret(credentials, record.id, CredentialKind::Password, input.password, record.has_password));
  TRY_STATUS(apply_secret(credentials, record.id, CredentialKind::Passphrase, input.passphrase,
                          record.has_passphrase));
  TRY_STATUS(apply_secret(credentials, record.id, CredentialKind::Sudo, input.sudo_password,
                          record.has_sudo_password));

  if (position < store.profiles.size())
    store.profiles[position] = record;
  else
    store.profiles.push_back(record);
  TRY_STATUS(write_profiles(servers_file(store), store.profiles));
  return record;
}

Status delete_profile(Store& store, const std::string& id) {
  std::lock_guard lock(store.profiles_mutex);
  // An unknown id removes nothing, yet the file is still rewritten and the call can succeed.
  std::erase_if(store.profiles, [&](const ServerProfile& profile) { return profile.id == id; });
  // The secrets go only after the file is written, so a failed write leaves them in place.
  TRY_STATUS(write_profiles(servers_file(store), store.profiles));
  for (CredentialKind kind : {CredentialKind::Password, CredentialKind::Passphrase, CredentialKind::Sudo})
    (void)delete_secret(store.credentials.get(), id, kind);
  return ok_status();
}

Status reorder_profiles(Store& store, const std::vector<std::string>& ids) {
  std::lock_guard lock(store.profiles_mutex);
  // An id missing from the list ranks after all listed ones, and the stable sort keeps such
  // profiles in their present order. With ids c, a and profiles a, b, c, d the ranks are 1, 2, 0,
  // 2 and the result is c, a, b, d.
  auto rank = [&](const ServerProfile& profile) {
    return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), profile.id) - ids.begin());
  };
  std::stable_sort(store.profiles.begin(), store.profiles.end(),
                   [&](const ServerProfile& a, const ServerProfile& b) { return rank(a) < rank(b); });
  return write_profiles(servers_file(store), store.profiles);
}

Status write_profiles(const std::filesystem::path& path, const std::vector<ServerProfile>& profiles) {
  // The text is complete before the file is touched, so a profile that can't be encoded leaves the
  // old file as it was.
  TRY(auto text, profiles_file_text(profiles));
  return replace_stored_file(path, text);
}

}  // namespace tolvanrik
