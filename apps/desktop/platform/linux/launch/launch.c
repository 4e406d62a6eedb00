/* The file users start. Before the program loads the web engine's two hundred libraries and
   opens its display (a second or more on a loaded machine, the GL probe included), this
   maps the first window in its page's loading look with nothing but libc and libxcb, then
   becomes the program itself: exec keeps the process, so signals, exit codes and whoever
   follows the pid see no difference.

   The program inherits the X connection that owns the stand-in and closes it once its own
   window is up; the server then destroys the stand-in. The window's background is a pixmap
   of the whole look, so the server repaints it by itself while no one reads the connection,
   and it goes with the connection however the program ends.

   No stand-in for a command-line mode, without a display, or when an instance already runs
   (this start only hands its arguments over). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "launch_names.h"

/* The look as the program last placed it, in physical pixels. */
struct look {
  int placed; /* 0: centre it on the screen */
  int x, y, width, height;
  int decorated;
  uint32_t background, mark; /* 0xrrggbb */
  double mark_x, mark_y, mark_size, stroke;
  char title[256];
};

/* A fresh profile's first window: the sign-in one (shell/context.cpp), centred, its page's
   loading screen black with the ink-coloured spinner under the 40 px header. */
static void default_look(struct look* out) {
  int scale = 1;
  const char* gdk_scale = getenv("GDK_SCALE");
  if (gdk_scale && atoi(gdk_scale) > 1 && atoi(gdk_scale) <= 4) scale = atoi(gdk_scale);
  memset(out, 0, sizeof *out);
  out->width = 420 * scale;
  out->height = 560 * scale;
  out->background = 0x000000;
  out->mark = 0xf5f5f7;
  out->mark_x = 210.0 * scale;
  out->mark_y = 300.0 * scale;
  out->mark_size = 24.0 * scale;
  out->stroke = 2.0 * scale;
  strcpy(out->title, "Tolvera");
}

static int absolute_env(const char* name, const char** value) {
  *value = getenv(name);
  return *value && (*value)[0] == '/';
}

/* `name` in the product's folder under $`variable`, else under ~/`home_relative`. */
static int profile_file(char* path, size_t size, const char* variable, const char* home_relative,
                        const char* name) {
  const char* base;
  int n;
  if (absolute_env(variable, &base))
    n = snprintf(path, size, "%s/%s/%s", base, TOLVERA_LAUNCH_APP_IDENTIFIER, name);
  else if (absolute_env("HOME", &base))
    n = snprintf(path, size, "%s/%s/%s/%s", base, home_relative, TOLVERA_LAUNCH_APP_IDENTIFIER,
                 name);
  else
    return 0;
  return n > 0 && (size_t)n < size;
}

/* 1 with a look to show, 0 when the program's first window has none. Without the file, a new
   profile (no settings yet) starts with the sign-in window; one the program ran in before it
   recorded looks may not, and shows nothing rather than the wrong window. */
static int read_look(struct look* out) {
  default_look(out);
  char path[PATH_MAX];
  if (!profile_file(path, sizeof path, "XDG_CACHE_HOME", ".cache", TOLVERA_LAUNCH_LOOK_FILE))
    return 1;
  FILE* file = fopen(path, "re");
  if (!file) {
    char settings[PATH_MAX];
    return !profile_file(settings, sizeof settings, "XDG_CONFIG_HOME", ".config",
                         "settings.json") ||
           access(settings, F_OK) != 0;
  }
  struct look read;
  default_look(&read);
  char line[512];
  int header = 0, none = 0, placed = 0, colours = 0;
  while (fgets(line, sizeof line, file)) {
    line[strcspn(line, "\n")] = 0;
    if (strcmp(line, TOLVERA_LAUNCH_LOOK_HEADER) == 0)
      header = 1;
    else if (strcmp(line, "none") == 0)
      none = 1;
    else if (sscanf(line, "place %d %d %d %d", &read.x, &read.y, &read.width, &read.height) == 4)
      placed = 1;
    else if (sscanf(line, "decorated %d", &read.decorated) == 1)
      continue;
    else if (sscanf(line, "background %6x", &read.background) == 1)
      ++colours;
    else if (sscanf(line, "mark %6x %lf %lf %lf %lf", &read.mark, &read.mark_x, &read.mark_y,
                    &read.mark_size, &read.stroke) == 5)
      ++colours;
    else if (strncmp(line, "title ", 6) == 0) {
      /* A longer title is cut: the window manager shows it on no frame this one has. */
      const size_t kept = strnlen(line + 6, sizeof read.title - 1);
      memcpy(read.title, line + 6, kept);
      read.title[kept] = 0;
    }
  }
  fclose(file);
  if (!header) return 1;
  if (none) return 0;
  if (!placed || colours != 2 || read.stroke <= 0 || read.mark_size > 200 || read.width <= 0 ||
      read.height <= 0 || read.width > 16384 || read.height > 16384)
    return 1;
  read.placed = 1;
  *out = read;
  return 1;
}

/* The program takes every switch but --at-login as a command-line mode (or an error). */
static int opens_windows(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-' && strcmp(argv[i], "--at-login") != 0) return 0;
  return 1;
}

static int private_dir(const char* dir) {
  struct stat st;
  return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 077) == 0;
}

/* Whether a running instance holds the single-instance lock (its folder chosen as the
   program chooses it). A shared lock taken for a moment only delays a start that races this
   one: the program tries its lock again until it gets it. */
static int instance_running(void) {
  char path[PATH_MAX];
  const char* runtime;
  int n;
  if (absolute_env("XDG_RUNTIME_DIR", &runtime) && private_dir(runtime))
    n = snprintf(path, sizeof path, "%s/%s.sock.lock", runtime, TOLVERA_LAUNCH_APP_IDENTIFIER);
  else
    n = snprintf(path, sizeof path, "/tmp/%s-%u/%s.sock.lock", TOLVERA_LAUNCH_APP_IDENTIFIER,
                 (unsigned)getuid(), TOLVERA_LAUNCH_APP_IDENTIFIER);
  if (n < 0 || (size_t)n >= sizeof path) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  int held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

/* ---- the window ---- */

static uint32_t channel(uint32_t mask, unsigned value) {
  if (mask == 0) return 0;
  unsigned shift = 0, bits = 0;
  while (!(mask & (1u << shift))) ++shift;
  while (shift + bits < 32 && (mask & (1u << (shift + bits)))) ++bits;
  return ((uint32_t)(value >> (8 - (bits < 8 ? bits : 8))) << shift) & mask;
}

static uint32_t pixel_of(const xcb_visualtype_t* visual, uint32_t rgb) {
  return channel(visual->red_mask, (rgb >> 16) & 0xff) |
         channel(visual->green_mask, (rgb >> 8) & 0xff) | channel(visual->blue_mask, rgb & 0xff);
}

static uint32_t blend(uint32_t under, uint32_t over, unsigned alpha /* 0..255 */) {
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const unsigned a = (under >> shift) & 0xff, b = (over >> shift) & 0xff;
    out |= ((a * (255 - alpha) + b * alpha + 127) / 255) << shift;
  }
  return out;
}

/* The spinner as the page first draws it: a 2 px ring whose right quarter is open, its ends
   square along the radii at 45 degrees; coverage from 8x8 samples a pixel. */
static unsigned ring_coverage(const struct look* look, int px, int py) {
  const double stroke = look->stroke;
  const double radius = (look->mark_size - stroke) / 2.0;
  const double inner = (radius - stroke / 2) * (radius - stroke / 2);
  const double outer = (radius + stroke / 2) * (radius + stroke / 2);
  unsigned hits = 0;
  for (int sy = 0; sy < 8; ++sy)
    for (int sx = 0; sx < 8; ++sx) {
      const double dx = px + (sx + 0.5) / 8 - look->mark_x;
      const double dy = py + (sy + 0.5) / 8 - look->mark_y;
      const double d2 = dx * dx + dy * dy;
      const int open = dx > 0 && dx > (dy < 0 ? -dy : dy);
      hits += d2 >= inner && d2 <= outer && !open;
    }
  return hits * 255 / 64;
}

static xcb_visualtype_t* root_visual(xcb_screen_t* screen) {
  for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem;
       xcb_depth_next(&d))
    for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem;
         xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual) return v.data;
  return NULL;
}

/* The whole look into a pixmap of the window's size: the background, then the ring's box. */
static xcb_pixmap_t paint_look(xcb_connection_t* c, xcb_screen_t* screen,
                               const xcb_visualtype_t* visual, const struct look* look) {
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pixmap, screen->root, look->width, look->height);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t background = pixel_of(visual, look->background);
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &background);
  const xcb_rectangle_t all = {0, 0, (uint16_t)look->width, (uint16_t)look->height};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &all);
  const int half = (int)(look->mark_size / 2) + 2;
  int left = (int)look->mark_x - half, top = (int)look->mark_y - half;
  int side = 2 * half;
  if (left < 0 || top < 0 || left + side > look->width || top + side > look->height ||
      screen->root_depth < 24 || side > 256) {
    xcb_free_gc(c, gc);
    return pixmap;
  }
  static uint32_t rows[256 * 256];
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const uint32_t rgb =
          blend(look->background, look->mark, ring_coverage(look, left + x, top + y));
      rows[y * side + x] = pixel_of(visual, rgb);
    }
  xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, (uint16_t)side, (uint16_t)side,
                (int16_t)left, (int16_t)top, 0, screen->root_depth, (uint32_t)(side * side * 4),
                (const uint8_t*)rows);
  xcb_free_gc(c, gc);
  return pixmap;
}

enum { A_NAME, A_UTF8, A_PID, A_ROLE, A_MOTIF, A_TYPE, A_NORMAL, A_COUNT };

static void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t name, xcb_atom_t type,
                         uint8_t format, uint32_t count, const void* data) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, name, type, format, count, data);
}

/* Names the window as GTK names the program's own: title, class, role, process, host, type,
   decorations and a fixed size at the given place. */
static void describe(xcb_connection_t* c, xcb_window_t w, const struct look* look,
                     const char* argv0) {
  static const char* names[A_COUNT] = {"_NET_WM_NAME",
                                       "UTF8_STRING",
                                       "_NET_WM_PID",
                                       "WM_WINDOW_ROLE",
                                       "_MOTIF_WM_HINTS",
                                       "_NET_WM_WINDOW_TYPE",
                                       "_NET_WM_WINDOW_TYPE_NORMAL"};
  xcb_intern_atom_cookie_t cookies[A_COUNT];
  xcb_atom_t atoms[A_COUNT] = {0};
  for (int i = 0; i < A_COUNT; ++i)
    cookies[i] = xcb_intern_atom(c, 0, (uint16_t)strlen(names[i]), names[i]);
  for (int i = 0; i < A_COUNT; ++i) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], NULL);
    if (reply) atoms[i] = reply->atom;
    free(reply);
  }
  const uint32_t title_length = (uint32_t)strlen(look->title);
  set_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title_length, look->title);
  set_property(c, w, atoms[A_NAME], atoms[A_UTF8], 8, title_length, look->title);
  /* GTK's class: the program's name, then the same with its first letter capitalised. */
  const char* slash = strrchr(argv0, '/');
  char klass[256];
  int name_length = snprintf(klass, sizeof klass / 2, "%s", slash ? slash + 1 : argv0);
  if (name_length < 0 || name_length >= (int)sizeof klass / 2) name_length = 0;
  memcpy(klass + name_length + 1, klass, (size_t)name_length + 1);
  if (klass[name_length + 1] >= 'a' && klass[name_length + 1] <= 'z')
    klass[name_length + 1] = (char)(klass[name_length + 1] - 'a' + 'A');
  set_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, (uint32_t)(2 * name_length + 2), klass);
  set_property(c, w, atoms[A_ROLE], XCB_ATOM_STRING, 8, 7, "loading");
  const uint32_t pid = (uint32_t)getpid();
  set_property(c, w, atoms[A_PID], XCB_ATOM_CARDINAL, 32, 1, &pid);
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) == 0)
    set_property(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8, (uint32_t)strlen(host),
                 host);
  set_property(c, w, atoms[A_TYPE], XCB_ATOM_ATOM, 32, 1, &atoms[A_NORMAL]);
  if (!look->decorated) {
    const uint32_t motif[5] = {2 /* decorations given */, 0, 0 /* none */, 0, 0};
    set_property(c, w, atoms[A_MOTIF], atoms[A_MOTIF], 32, 5, motif);
  }
  uint32_t normal[18] = {0};
  normal[0] = (look->placed ? 1 /* USPosition */ : 4 /* PPosition */) | 8 | 16 | 32;
  normal[5] = normal[7] = (uint32_t)look->width;
  normal[6] = normal[8] = (uint32_t)look->height;
  set_property(c, w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18, normal);
  const uint32_t hints[9] = {1 | 2 /* input, state */, 1, 1 /* normal */, 0, 0, 0, 0, 0, 0};
  set_property(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
}

/* Maps the stand-in and leaves its connection open across exec, named in the environment. */
static void map_first_frame(const struct look* wanted, const char* argv0) {
  /* Standard streams the caller closed are taken first, so that the connection is never
     one of them (the program would write its output into it). */
  for (int fd = open("/dev/null", O_RDWR); fd >= 0; fd = open("/dev/null", O_RDWR))
    if (fd > 2) {
      close(fd);
      break;
    }
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_visualtype_t* visual = root_visual(screen);
  if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR) {
    xcb_disconnect(c);
    return;
  }
  struct look look = *wanted;
  if (!look.placed) {
    look.x = (screen->width_in_pixels - look.width) / 2;
    look.y = (screen->height_in_pixels - look.height) / 2;
  }
  const xcb_pixmap_t pixmap = paint_look(c, screen, visual, &look);
  const xcb_window_t window = xcb_generate_id(c);
  const uint32_t values[2] = {pixmap, 0};
  xcb_create_window(c, screen->root_depth, window, screen->root, (int16_t)look.x, (int16_t)look.y,
                    (uint16_t)look.width, (uint16_t)look.height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
  describe(c, window, &look, argv0);
  xcb_map_window(c, window);
  /* A round trip: the server has mapped it before the program takes over the connection. */
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), NULL));
  const int fd = xcb_get_file_descriptor(c);
  if (xcb_connection_has_error(c) || fcntl(fd, F_SETFD, 0) != 0) {
    xcb_disconnect(c);
    return;
  }
  char text[16];
  snprintf(text, sizeof text, "%d", fd);
  setenv(TOLVERA_LAUNCH_FD_VARIABLE, text, 1);
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    fprintf(stderr, "%s: cannot find its own folder: %s\n", argv[0], strerror(errno));
    return 127;
  }
  self[length] = 0;
  char body[PATH_MAX];
  const char* slash = strrchr(self, '/');
  if (snprintf(body, sizeof body, "%.*s/%s", (int)(slash - self), self, TOLVERA_LAUNCH_BODY) >=
      (int)sizeof body)
    return 127;
  setenv(TOLVERA_LAUNCH_PATH_VARIABLE, self, 1);
  /* Only the descriptor made here is the program's to close. */
  unsetenv(TOLVERA_LAUNCH_FD_VARIABLE);
  struct look look;
  const char* display = getenv("DISPLAY");
  if (opens_windows(argc, argv) && display && display[0] && read_look(&look) && !instance_running())
    map_first_frame(&look, argv[0]);
  execv(body, argv);
  fprintf(stderr, "%s: cannot start %s: %s\n", argv[0], body, strerror(errno));
  return 127;
}
