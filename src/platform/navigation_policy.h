// Keeps the web view on our own page: navigation to any other address and
// every new-window request are refused; a link the user followed to an
// http, https, mailto or tel address opens in the system's handler instead.
#pragma once

#include <webkit2/webkit2.h>

namespace tolvanrik::platform {

void install_navigation_policy(WebKitWebView* view);

}  // namespace tolvanrik::platform
