// The credential store on the Secret Service, through libsecret's
// synchronous calls (each runs its own main context, so no loop is needed on
// the calling thread).
#include "platform/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>

#include "lib/text.h"
#include "platform/glib_handles.h"

namespace tolvanrik {

namespace {

// Entries are found by the two attributes alone, whatever wrote them.
const SecretSchema kSchema = {
    kCredentialService,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

using ValuePtr = std::unique_ptr<SecretValue, ReleaseWith<secret_value_unref>>;

// Reads the message without a null check, so it may be called only with an error that is set.
AppError access_error(const GError* error) {
  return keychain_error(std::string("Couldn't access platform secure storage: ") + error->message);
}

// Holds no state. Each method builds the account from the server id and kind in the same way, so
// what set() stores is what get() and remove() look for.
class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get(const std::string& server_id, CredentialKind kind) override {
    const std::string account = credential_account(server_id, kind);
    GError* raw_error = nullptr;
    // The attribute pairs end with a null, which is how the variadic call knows where to stop.
    ValuePtr value(secret_password_lookup_binary_sync(
        &kSchema, nullptr, &raw_error, "service", kCredentialService, "account", account.c_str(), nullptr));
    GErrorPtr error(raw_error);
    // The error is tested before the value, because a null value comes back both from a failure
    // and from a lookup that found nothing; only the latter is an empty result.
    if (error) return access_error(error.get());
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length goes with the pointer throughout, so a zero character inside the secret does not
    // cut it short.
    if (!is_valid_utf8(std::string_view(bytes, length))) return keychain_error("Data is not UTF-8 encoded");
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status set(const std::string& server_id, CredentialKind kind, const std::string& secret) override {
    const std::string account = credential_account(server_id, kind);
    const std::string label = account + "." + kCredentialService;
    // The binary form keeps a secret that holds a zero character whole.
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw_error = nullptr;
    // Storing under attributes that already have an entry in the collection replaces that entry,
    // so a second set() updates the secret.
    secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                      nullptr, &raw_error, "service", kCredentialService, "account",
                                      account.c_str(), nullptr);
    GErrorPtr error(raw_error);
    if (error) return access_error(error.get());
    return ok_status();
  }

  Status remove(const std::string& server_id, CredentialKind kind) override {
    const std::string account = credential_account(server_id, kind);
    GError* raw_error = nullptr;
    gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &raw_error, "service",
                                                  kCredentialService, "account", account.c_str(), nullptr);
    GErrorPtr error(raw_error);
    if (error) return access_error(error.get());
    // A false return without an error means that nothing matched. Unlike get(), which gives an
    // empty result for that, this reports an error.
    if (!removed) return keychain_error("No matching entry found in secure storage");
    return ok_status();
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_system_credential_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace tolvanrik
