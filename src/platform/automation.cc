/*
 * Hooks the main window up to WebKit's automation signals: a starting session is given the
 * application's identity, then receives the existing view whenever it asks for one.
 */
#include "platform/automation.h"

#include "platform/glib_handles.h"

namespace tolvanrik::platform {

namespace {

// `view` is the main view passed along as signal data; nothing is created, so repeated requests
// share one page.
WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  std::unique_ptr<WebKitApplicationInfo, ReleaseWith<webkit_application_info_unref>> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), kAutomationBrowserName);
  webkit_application_info_set_version(info.get(), TOLVANRIK_VERSION_MAJOR, TOLVANRIK_VERSION_MINOR,
                                      TOLVANRIK_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), data);
}

// Destroying the window fires its "destroy" signal, which run_application connects to
// gtk_main_quit, so closing the view ends the process.
void view_closed(WebKitWebView*, gpointer window) { gtk_widget_destroy(GTK_WIDGET(window)); }

}  // namespace

void allow_automation(WebKitWebContext* context, GtkWindow* window, WebKitWebView* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), view);
  g_signal_connect(view, "close", G_CALLBACK(view_closed), window);
}

}  // namespace tolvanrik::platform
