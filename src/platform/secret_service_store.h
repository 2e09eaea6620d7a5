// The system's credential store on Linux: the Secret Service of the user's
// session, through libsecret.
#pragma once

#include <memory>

#include "store/credentials.h"

namespace tolvanrik {

// Its calls are synchronous and need no main loop on the calling thread.
std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace tolvanrik
