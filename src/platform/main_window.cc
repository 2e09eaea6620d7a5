/*
 * Builds the web context, the view and the top-level window, in that order, because each needs the
 * one before it. The caller gets plain pointers to all three.
 */
#include "platform/main_window.h"

#include "platform/glib_handles.h"
#include "platform/navigation_policy.h"
#include "platform/page_scheme.h"

namespace tolvanrik::platform {

MainWindow create_main_window(bool automation) {
  WebKitWebContext* context = automation ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  // Done before a view exists on this context, so its first load can already use the scheme.
  register_page_scheme(context);
  // One page that never navigates: no page cache, and the smallest caches
  // of loaded resources, which are all in the executable anyway.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The view takes its own references to the settings and the manager; these handles drop ours on
  // return.
  GObjectPtr<WebKitSettings> settings(
      webkit_settings_new_with_settings("javascript-can-open-windows-automatically", FALSE,
                                        "enable-back-forward-navigation-gestures", FALSE, nullptr));
  GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  // The context, manager and automation flag can be set only while the view is constructed.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings.get(), "user-content-manager",
      manager.get(), "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  install_navigation_policy(view);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(window), "main");
  gtk_window_set_role(window, "main");
  gtk_window_set_title(window, "Tolvanrik");
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  GdkGeometry minimum{};
  minimum.min_width = kMinimumWidth;
  minimum.min_height = kMinimumHeight;
  // The hint mask makes GTK read the minimum size alone, so the zeroed fields have no effect.
  gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return {context, window, view};
}

}  // namespace tolvanrik::platform
