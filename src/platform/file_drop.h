// Files dragged onto the window arrive at the page as the global event
// "drag-drop" with local paths, {type: enter|over|drop|leave, paths,
// position: {x, y}}, instead of as the page's own drop events. Drags of
// anything but files stay with the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvanrik::platform {

class FileDrop {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::json& payload)>;
  FileDrop(WebKitWebView* view, Emit emit);
  ~FileDrop();
  FileDrop(const FileDrop&) = delete;
  FileDrop& operator=(const FileDrop&) = delete;

 private:
  static gboolean motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static gboolean drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static void data_received(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info,
                            guint time, gpointer self);
  static gboolean leave_later(gpointer self);

  void send(const char* type);
  void reset();

  WebKitWebView* view_;
  Emit emit_;
  GdkDragContext* context_ = nullptr;  // the drag being tracked, not owned
  bool have_paths_ = false;
  bool dropping_ = false;
  std::vector<std::string> paths_;
  gint x_ = 0;
  gint y_ = 0;
  guint pending_leave_ = 0;
};

}  // namespace tolvanrik::platform
