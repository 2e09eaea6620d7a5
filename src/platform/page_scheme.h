// Serves the embedded front-end files on our own URI scheme.
#pragma once

#include <webkit2/webkit2.h>

namespace tolvanrik::platform {

// Admits only the page's own files; inline styles are allowed because the
// components set style attributes. Images and fonts may be inlined as data:
// by the build.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// Registers the scheme with the context and marks it secure and CORS-enabled
// (module scripts are fetched in CORS mode).
void register_page_scheme(WebKitWebContext* context);

}  // namespace tolvanrik::platform
