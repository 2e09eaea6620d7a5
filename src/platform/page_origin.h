// Where the application's own page lives, and which addresses leave it.
#pragma once

#include <string_view>

namespace tolvanrik::platform {

inline constexpr const char* kPageScheme = "tolvanrik";
inline constexpr const char* kPageHost = "localhost";
inline constexpr const char* kPageUri = "tolvanrik://localhost/index.html";

// True for an address of our own page: our scheme and host, no port or user.
bool is_own_page_uri(std::string_view uri);

// True for the schemes that open in the system's handler: http, https,
// mailto and tel.
bool is_external_link_uri(std::string_view uri);

}  // namespace tolvanrik::platform
