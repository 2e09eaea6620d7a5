/* The reference for the start-up benchmark: the web engine alone, in a GTK
 * window made the same way as the application's, showing one heading. The
 * benchmark times it the same way, from its process's start to the heading
 * on the X screen: what any window of this engine takes here before its page
 * can show anything.
 *
 * Usage: engine_window (built by the benchmark on first use) */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body style=\"margin:0;background:#fff\">"
    "<h1 style=\"margin:0;padding:40px;font:bold 40px sans-serif;color:#000\">Servers</h1>"
    "</body></html>";

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Engine alone");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
