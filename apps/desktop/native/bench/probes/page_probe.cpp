// The floor under the program's memory: one GTK window holding a web view with a tiny page, set
// up as the program sets up its engine (software GL drawing in the thread that asks). With
// --captions N it is also handed N caption events a second the way the program hands its pages
// events (one call of a script function, the event as its arguments), so what the engine alone
// keeps per event is on record beside what the program's pages keep.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kPage[] =
    "<!doctype html><html><body style='font:16px sans-serif'><p id=caption></p><script>"
    "window.deliver = (name, payload) => {"
    "  document.getElementById('caption').textContent = payload.text;"
    "};</script></body></html>";

struct Feed {
  WebKitWebView* view = nullptr;
  int sent = 0;
};

gboolean send_caption(gpointer data) {
  auto* feed = static_cast<Feed*>(data);
  const std::string payload =
      "{\"text\":\"frase número " + std::to_string(++feed->sent) + " dita na chamada\"}";
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "name", g_variant_new_string("caption"));
  g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
  webkit_web_view_call_async_javascript_function(
      feed->view, "if (window.deliver) window.deliver(name, JSON.parse(payload));", -1, arguments,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("LP_NUM_THREADS", "0", 0);
  gtk_init(&argc, &argv);
  double per_second = 0;
  if (argc > 2 && std::strcmp(argv[1], "--captions") == 0) per_second = std::atof(argv[2]);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 120);
  static Feed feed;
  feed.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(feed.view));
  webkit_web_view_load_html(feed.view, kPage, "about:blank");
  gtk_widget_show_all(window);
  if (per_second > 0) g_timeout_add(static_cast<guint>(1000.0 / per_second), &send_caption, &feed);
  gtk_main();
}
