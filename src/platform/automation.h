// Lets WebKitWebDriver drive the main window when the executable is started
// with --automation: automation is allowed, the session learns our name and
// version, and every web view it asks for is the main one.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tolvanrik::platform {

// The browserName a WebDriver session asks for.
inline constexpr const char* kAutomationBrowserName = "tolvanrik";

void allow_automation(WebKitWebContext* context, GtkWindow* window, WebKitWebView* view);

}  // namespace tolvanrik::platform
