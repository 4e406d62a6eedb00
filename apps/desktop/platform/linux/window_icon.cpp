// The icon every window of the program shows (title bar, task switcher).
#include <gtk/gtk.h>

#include "main_thread.hpp"
#include "platform/linux/backends.hpp"

namespace tolvera::platform {

void set_window_icons(const std::vector<AppIcon>& icons) {
  linux_backend::debug_require_main_thread();
  GList* list = nullptr;
  for (const AppIcon& icon : icons) {
    if (icon.size == 0 || icon.rgba.size() != size_t(icon.size) * icon.size * 4) continue;
    // GTK keeps the images: each gets a copy of its pixels.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* image = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.size),
                                                 int(icon.size), int(icon.size * 4));
    g_bytes_unref(bytes);
    list = g_list_append(list, image);
  }
  if (!list) return;
  gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

}  // namespace tolvera::platform
