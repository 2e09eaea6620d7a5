// The secrets of the profiles, kept in the system's credential store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/result.h"

namespace tolvanrik {

enum class CredentialKind { Password, Passphrase, Sudo };

// "password", "passphrase" or "sudo".
const char* credential_kind_name(CredentialKind kind);

inline constexpr const char* kCredentialService = "com.quembra.tolvanrik";

// "{serverId}:{kind}", the account under which the secret is stored.
std::string credential_account(const std::string& server_id, CredentialKind kind);

// One entry per profile and kind. Failures are Msg errors "Keychain error: …",
// whose texts never hold a secret.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt when no entry exists.
  virtual Result<std::optional<std::string>> get(const std::string& server_id, CredentialKind kind) = 0;
  // Creates the entry or replaces its secret.
  virtual Status set(const std::string& server_id, CredentialKind kind, const std::string& secret) = 0;
  // Removing an absent entry fails with "Keychain error: No matching entry
  // found in secure storage"; callers that only want it gone ignore that.
  virtual Status remove(const std::string& server_id, CredentialKind kind) = 0;
};

// "Keychain error: " followed by `text`.
AppError keychain_error(const std::string& text);

// The stored secret, or nullopt for any failure (nothing is reported; the
// caller words its own error). A null store holds nothing.
std::optional<std::string> get_secret(CredentialStore* store, const std::string& server_id,
                                      CredentialKind kind);

// Applies one secret of a save input: nullopt keeps `flag`; an empty text
// deletes the entry (its failure dropped) and clears `flag`; another text is
// stored and sets `flag`. On failure `flag` is unchanged.
Status apply_secret(CredentialStore* store, const std::string& server_id, CredentialKind kind,
                    const std::optional<std::string>& secret, bool& flag);

// Deletes the entry; callers ignore a failure.
Status delete_secret(CredentialStore* store, const std::string& server_id, CredentialKind kind);

}  // namespace tolvanrik
