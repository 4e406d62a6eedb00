// The floor under the program's start: a GTK window and nothing else, built alone, linked with
// the web engine, and (with --view) holding a web view. The start benchmark times each against
// the program, so what the toolkit and the engine cost before any of ours runs is on record.
#include <gtk/gtk.h>

#include <cstring>
#ifdef PROBE_WEB
#include <webkit2/webkit2.h>
#endif

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
#ifdef PROBE_WEB
  // Referenced in every case, so the engine is loaded at start as it is in the program.
  if (argc > 1 && std::strcmp(argv[1], "--view") == 0)
    gtk_container_add(GTK_CONTAINER(window), webkit_web_view_new());
  else
    (void)webkit_get_major_version();
#endif
  gtk_widget_show_all(window);
  gtk_main();
}
