/*
 * Turns GTK drag signals on the web view into "drag-drop" events when a drag offers text/uri-list.
 * The paths come later than the signal that needs them: motion or drop requests them and
 * data_received stores them, so have_paths_ and dropping_ decide which handler sends the event.
 * context_ names the drag that the stored state belongs to, and reset forgets it after a drop or a
 * leave.
 */
#include "platform/file_drop.h"

#include "platform/glib_handles.h"

namespace tolvanrik::platform {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool carries_files(GdkDragContext* context) {
  for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next)
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list_atom()) return true;
  return false;
}

}  // namespace

FileDrop::FileDrop(WebKitWebView* view, Emit emit) : view_(view), emit_(std::move(emit)) {
  // Connected before the view's own handlers run (they are class handlers
  // that run last), so returning TRUE keeps file drags from the page.
  g_signal_connect(view, "drag-motion", G_CALLBACK(&FileDrop::motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&FileDrop::drop), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&FileDrop::leave), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&FileDrop::data_received), this);
}

// The signal handlers and the idle source hold a raw pointer to this object, so both must go
// first; view_ must still be alive here.
FileDrop::~FileDrop() {
  if (pending_leave_) g_source_remove(pending_leave_);
  g_signal_handlers_disconnect_by_data(view_, this);
}

void FileDrop::send(const char* type) {
  nlohmann::json paths = nlohmann::json::array();
  for (const std::string& path : paths_) paths.push_back(path);
  emit_("drag-drop", {{"type", type}, {"paths", std::move(paths)}, {"position", {{"x", x_}, {"y", y_}}}});
}

// Leaves x_ and y_ alone, because motion stores them before it calls this for a new drag.
void FileDrop::reset() {
  context_ = nullptr;
  have_paths_ = false;
  dropping_ = false;
  paths_.clear();
}

gboolean FileDrop::motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                          gpointer data) {
  auto& self = *static_cast<FileDrop*>(data);
  if (!carries_files(context)) return FALSE;
  if (self.pending_leave_) {  // left and came back within one turn of the loop
    g_source_remove(self.pending_leave_);
    self.pending_leave_ = 0;
  }
  self.x_ = x;
  self.y_ = y;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // A different context is a new drag, so paths kept from the previous one are dropped before new
  // ones are requested. Until they arrive, further motion sends nothing.
  if (self.context_ != context) {
    self.reset();
    self.context_ = context;
    // "enter" waits for the paths, which arrive in drag-data-received.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  } else if (self.have_paths_) {
    self.send("over");
  }
  return TRUE;
}

gboolean FileDrop::drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer data) {
  auto& self = *static_cast<FileDrop*>(data);
  if (!carries_files(context)) return FALSE;
  if (self.pending_leave_) {  // GTK sends drag-leave just before drag-drop
    g_source_remove(self.pending_leave_);
    self.pending_leave_ = 0;
  }
  self.x_ = x;
  self.y_ = y;
  // With the paths in hand the drop is reported at once; otherwise dropping_ tells data_received
  // to report and finish it.
  if (self.context_ == context && self.have_paths_) {
    self.send("drop");
    gtk_drag_finish(context, TRUE, FALSE, time);
    self.reset();
  } else {
    self.context_ = context;
    self.dropping_ = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
  }
  return TRUE;
}

void FileDrop::leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  auto& self = *static_cast<FileDrop*>(data);
  if (self.context_ != context || self.pending_leave_) return;
  // Waits for an idle turn, so that a drop following directly can cancel it and still find the
  // paths.
  self.pending_leave_ = g_idle_add(&FileDrop::leave_later, &self);
}

gboolean FileDrop::leave_later(gpointer data) {
  auto& self = *static_cast<FileDrop*>(data);
  self.pending_leave_ = 0;
  // A page that was never sent "enter" gets no "leave" either.
  if (self.have_paths_) self.send("leave");
  self.reset();
  return G_SOURCE_REMOVE;
}

void FileDrop::data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                             GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto& self = *static_cast<FileDrop*>(data);
  // Data for a drag already reset, or in another format, is left to the other handlers.
  if (self.context_ != context || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  self.paths_.clear();
  // If no URI gives a local path, the list stays empty and the event is still sent.
  if (GStrvPtr uris{gtk_selection_data_get_uris(selection)}) {
    for (gchar** uri = uris.get(); *uri; ++uri) {
      if (GCharPtr path{g_filename_from_uri(*uri, nullptr, nullptr)})  // local files only
        self.paths_.emplace_back(path.get());
    }
  }
  self.have_paths_ = true;
  if (self.dropping_) {
    self.send("drop");
    gtk_drag_finish(context, TRUE, FALSE, time);
    self.reset();
  } else {
    self.send("enter");
  }
}

}  // namespace tolvanrik::platform
