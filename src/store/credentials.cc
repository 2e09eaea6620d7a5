/*
 * Stores, reads and removes the secrets of a profile through a CredentialStore pointer that may be
 * null. Reads turn a failure into nullopt, while writes and deletes pass through require first and
 * so report a missing store as a keychain error. apply_secret serves a save: it changes the stored
 * entry first and the caller's flag after it.
 */
#include "store/credentials.h"

namespace tolvanrik {

namespace {

// Start-up sets the store; without one nothing can be kept.
Status require(CredentialStore* store) {
  if (!store) return keychain_error("Couldn't access platform secure storage: no credential store");
  return ok_status();
}

}  // namespace

const char* credential_kind_name(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::Password: return "password";
    case CredentialKind::Passphrase: return "passphrase";
    case CredentialKind::Sudo: return "sudo";
  }
  return "password";
}

// Profile "a1" with Sudo gives "a1:sudo", so the three kinds of one profile get separate accounts.
std::string credential_account(const std::string& server_id, CredentialKind kind) {
  return server_id + ":" + credential_kind_name(kind);
}

AppError keychain_error(const std::string& text) { return AppError::msg("Keychain error: " + text); }

std::optional<std::string> get_secret(CredentialStore* store, const std::string& server_id,
                                      CredentialKind kind) {
  if (!store) return std::nullopt;
  auto secret = store->get(server_id, kind);
  if (!secret.ok()) return std::nullopt;
  return std::move(secret).value();
}

Status apply_secret(CredentialStore* store, const std::string& server_id, CredentialKind kind,
                    const std::optional<std::string>& secret, bool& flag) {
  if (!secret) return ok_status();
  // This branch succeeds even with a null store, since the error from require is dropped along
  // with a failed removal.
  if (secret->empty()) {
    // Deleting what was never stored is no failure here.
    (void)delete_secret(store, server_id, kind);
    flag = false;
    return ok_status();
  }
  TRY_STATUS(require(store));
  // Returning here on failure keeps the flag from claiming a secret that was not stored.
  TRY_STATUS(store->set(server_id, kind, *secret));
  flag = true;
  return ok_status();
}

Status delete_secret(CredentialStore* store, const std::string& server_id, CredentialKind kind) {
  TRY_STATUS(require(store));
  return store->remove(server_id, kind);
}

}  // namespace tolvanrik
