// The one main window, "main": 1360 x 860, never smaller than 960 x 600,
// resizable and maximizable, placed by the system, with the system's title
// bar, and one web view showing our own page.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tolvanrik::platform {

inline constexpr int kDefaultWidth = 1360;
inline constexpr int kDefaultHeight = 860;
inline constexpr int kMinimumWidth = 960;
inline constexpr int kMinimumHeight = 600;

struct MainWindow {
  WebKitWebContext* context;
  GtkWindow* window;
  WebKitWebView* view;
};

// Creates the window and its web view, not yet shown and with nothing loaded.
// An automation window's view is controlled by automation and keeps its
// browsing data only in memory.
MainWindow create_main_window(bool automation);

}  // namespace tolvanrik::platform
