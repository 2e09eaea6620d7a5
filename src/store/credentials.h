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

// One entry per profile and kind, addressed by the account "{serverId}:{kind}".
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt when no entry exists.
  virtual Result<std::optional<std::string>> get(const std::string& server_id, CredentialKind kind) = 0;
  virtual Status set(const std::string& server_id, CredentialKind kind, const std::string& secret) = 0;
  // Removing an absent entry is no error.
  virtual Status remove(const std::string& server_id, CredentialKind kind) = 0;
};

// The Secret Service of the user's session (through libsecret).
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace tolvanrik
