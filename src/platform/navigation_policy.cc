/*
 * Connects one handler to the view's decide-policy signal, where WebKit asks before it loads an
 * address or opens a window. Returning TRUE tells WebKit that the decision was settled here by use
 * or ignore; FALSE leaves it to WebKit's default.
 */
#include "platform/navigation_policy.h"

#include <string>

#include "platform/page_origin.h"
#include "platform/plugins.h"

namespace tolvanrik::platform {

namespace {

gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: the default
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A null address becomes empty text, which neither address check accepts, so it is refused and
  // logged.
  const std::string target = uri ? uri : "";

  // The type test matters: a new-window request for one of our own addresses is not used but falls
  // through to the ignore, and then to the log.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Only what the user clicked goes to the system's handler; a page script
  // that changes location is simply refused.
  const bool followed_link =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (followed_link && is_external_link_uri(target)) {
    if (auto error = open_in_system_handler(target)) g_warning("%s", error->c_str());
  } else {
    g_message("refused navigation to %s", target.c_str());
  }
  return TRUE;
}

}  // namespace

void install_navigation_policy(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide), nullptr);
}

}  // namespace tolvanrik::platform
