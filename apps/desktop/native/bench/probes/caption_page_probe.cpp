// The floor under the captions' cost: a bare web view whose page shows one line of text,
// replaced `rate` times a second (argument 1, default 3) through the same asynchronous
// function call the program delivers its events with, drawn the way the program draws
// without a GPU. The captions benchmark measures its web process beside the program's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;font:15px sans-serif\">"
    "<p id=\"line\">…</p></body></html>";

struct Probe {
  WebKitWebView* view = nullptr;
  unsigned count = 0;
};

gboolean next_line(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  ++probe->count;
  const std::string text = "frase número " + std::to_string((probe->count + 1) / 2) +
                           " dita na chamada, parte " + std::to_string(probe->count);
  GVariant* args = g_variant_new_parsed("{'text': <%s>}", text.c_str());
  webkit_web_view_call_async_javascript_function(
      probe->view, "document.getElementById('line').textContent = text;", -1, args, nullptr,
      nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program chooses when no GPU is there: software GL drawing in the thread that asks.
  ::setenv("LP_NUM_THREADS", "0", 0);
  gtk_init(&argc, &argv);
  const double rate = argc > 1 ? std::atof(argv[1]) : 3.0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 120);
  Probe probe;
  probe.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe.view));
  webkit_web_view_load_html(probe.view, kPage, "about:blank");
  gtk_widget_show_all(window);
  if (rate > 0) g_timeout_add(static_cast<guint>(1000.0 / rate), next_line, &probe);
  gtk_main();
}
