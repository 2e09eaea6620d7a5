// Test tool: drags local files onto a point of the screen the way a file
// manager would. It opens a small drag-source window, then presses, moves and
// releases the pointer through XTest, so that the drop is a real XDND drop.
// Usage: tolvanrik_drag_files SOURCE_X SOURCE_Y TARGET_X TARGET_Y PATH...
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Plan {
  int source_x, source_y, target_x, target_y;
  std::vector<std::string> uris;
  int step = 0;
  bool dropped = false;
};

constexpr int kSteps = 30;

Display* display() { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

void move_to(int x, int y) {
  XTestFakeMotionEvent(display(), -1, x, y, CurrentTime);
  XFlush(display());
}

void provide(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  std::vector<gchar*> uris;
  for (std::string& uri : plan.uris) uris.push_back(uri.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

void drag_ended(GtkWidget*, GdkDragContext*, gpointer data) {
  static_cast<Plan*>(data)->dropped = true;
  gtk_main_quit();
}

// One step of the gesture per tick: press, glide to the target, release.
gboolean tick(gpointer data) {
  auto& plan = *static_cast<Plan*>(data);
  const int step = plan.step++;
  if (step == 0) {
    move_to(plan.source_x + 20, plan.source_y + 20);
  } else if (step == 1) {
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XFlush(display());
  } else if (step < kSteps) {
    const double t = static_cast<double>(step - 1) / (kSteps - 2);
    move_to(static_cast<int>(plan.source_x + 20 + t * (plan.target_x - plan.source_x - 20)),
            static_cast<int>(plan.source_y + 20 + t * (plan.target_y - plan.source_y - 20)));
  } else if (step < kSteps + 5) {
    move_to(plan.target_x + (step % 2), plan.target_y);  // linger over the target
  } else if (step == kSteps + 5) {
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XFlush(display());
  } else if (step > kSteps + 60) {
    gtk_main_quit();  // the drop never finished
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean start(GtkWidget*, GdkEvent*, gpointer data) {
  g_timeout_add(50, tick, data);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s SOURCE_X SOURCE_Y TARGET_X TARGET_Y PATH...\n", argv[0]);
    return 2;
  }
  Plan plan{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), {}};
  for (int i = 5; i < argc; ++i) {
    gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
    if (!uri) {
      std::fprintf(stderr, "not an absolute path: %s\n", argv[i]);
      return 2;
    }
    plan.uris.emplace_back(uri);
    g_free(uri);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 100, 100);
  gtk_window_move(GTK_WINDOW(window), plan.source_x, plan.source_y);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(provide), &plan);
  g_signal_connect(area, "drag-end", G_CALLBACK(drag_ended), &plan);
  g_signal_connect(window, "map-event", G_CALLBACK(start), &plan);
  gtk_widget_show_all(window);
  gtk_main();
  return plan.dropped ? 0 : 1;
}
