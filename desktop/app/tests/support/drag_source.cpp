// A second application on the tests' X server that drags a file, as a file manager would:
//   quorvel-drag-source URI
// Shows a drag source at (0, 0) and a drop target of its own at (0, 200), each 120 x 120,
// offering URI as text/uri-list. Prints one line per event, flushed:
//   "ready"                  both windows are mapped
//   "begin"                  a drag started from the source
//   "over XID"               the drag is over the X window XID (0: none that takes drops)
//   "received URI"           its own target took a drop
//   "ended" / "failed N"     the drag ended with a drop, or failed (GtkDragResult N)
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

std::string dragged;
int mapped = 0;
GdkDragContext* dragging = nullptr;
unsigned long last_over = 1;  // none printed yet

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
  if (++mapped == 2) say("ready");
  return FALSE;
}

// The source learns where the drag is only from its context; a short poll reports changes.
gboolean report_destination(gpointer) {
  if (!dragging) return G_SOURCE_CONTINUE;
  GdkWindow* destination = gdk_drag_context_get_dest_window(dragging);
  const unsigned long xid = destination ? GDK_WINDOW_XID(destination) : 0;
  if (xid != last_over) {
    last_over = xid;
    say("over " + std::to_string(xid));
  }
  return G_SOURCE_CONTINUE;
}

void on_begin(GtkWidget*, GdkDragContext* context, gpointer) {
  dragging = context;
  say("begin");
}

void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>(dragged.c_str()), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void on_end(GtkWidget*, GdkDragContext*, gpointer) {
  dragging = nullptr;
  say("ended");
}

gboolean on_failed(GtkWidget*, GdkDragContext*, GtkDragResult result, gpointer) {
  say("failed " + std::to_string(static_cast<int>(result)));
  return TRUE;  // no animation back to the source
}

void on_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                 guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  say(std::string("received ") + (uris && uris[0] ? uris[0] : ""));
  g_strfreev(uris);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

GtkWidget* square(const char* title, int y) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, y);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  dragged = argv[1];
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};

  GtkWidget* source_window = square("drag-source", 0);
  GtkWidget* source = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source_window), source);
  gtk_drag_source_set(source, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(source, "drag-begin", G_CALLBACK(on_begin), nullptr);
  g_signal_connect(source, "drag-data-get", G_CALLBACK(on_data_get), nullptr);
  g_signal_connect(source, "drag-end", G_CALLBACK(on_end), nullptr);
  g_signal_connect(source, "drag-failed", G_CALLBACK(on_failed), nullptr);

  GtkWidget* target_window = square("drop-target", 200);
  gtk_drag_dest_set(target_window, GTK_DEST_DEFAULT_ALL, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(target_window, "drag-data-received", G_CALLBACK(on_received), nullptr);

  gtk_widget_show_all(source_window);
  gtk_widget_show_all(target_window);
  g_timeout_add(20, report_destination, nullptr);
  gtk_main();
  return 0;
}
