// The window host's placement, state and input-shape calls on a private X server: clicks
// outside the reported rectangles reach the window below, and the captions overlay carries
// the window-manager hints that keep it above and off the taskbar.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

// After gtest: Xlib defines macros (None, Bool) that gtest's own names would meet.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <brotli/encode.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

// A loopback page server, header-only, shared with the application's window tests.
#include "../../native/tests/support/one_page_server.hpp"
#include "main_thread.hpp"
#include "platform/linux/backends.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"
#include "webview_host.hpp"
#include "x11_glance.hpp"

// GTK, fontconfig and WebKit keep process-lifetime allocations that a leak check would report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
         "leak:libpango\nleak:libcairo\nleak:libatk\nleak:libepoxy\nleak:libX11\n";
}

namespace tolvera::platform {

void PrintTo(const PhysicalPosition& p, std::ostream* out) {
  *out << "(" << p.x << ", " << p.y << ")";
}
void PrintTo(const PhysicalSize& s, std::ostream* out) {
  *out << s.width << "x" << s.height;
}

namespace {

using namespace std::chrono_literals;
using linux_backend::WindowHost;

// Runs GTK's loop until `done` holds or a generous time is up.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30'000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A plain window under the one being tested, counting the presses it gets, in order.
class ClickCounter {
 public:
  ClickCounter(const std::string& display, int x, int y, unsigned w, unsigned h) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, 0x808080);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    XChangeWindowAttributes(dpy_, win_, CWOverrideRedirect, &attrs);
    XSelectInput(dpy_, win_, ButtonPressMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  ~ClickCounter() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // The root coordinates of each press so far.
  std::vector<std::pair<int, int>> presses() {
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ButtonPress) presses_.emplace_back(e.xbutton.x_root, e.xbutton.y_root);
    }
    return presses_;
  }

 private:
  Display* dpy_ = nullptr;
  ::Window win_ = 0;
  std::vector<std::pair<int, int>> presses_;
};

bool click(const std::string& display, int x, int y) {
  return test::xdotool(display, {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
}

linux_backend::HostHooks idle_posting_hooks() {
  linux_backend::HostHooks hooks;
  hooks.post = [](std::function<void()> job) {
    auto* boxed = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return true;
  };
  return hooks;
}

// A host and the context it keeps a reference to, which must outlive it.
struct TestHost {
  explicit TestHost(std::span<const EmbeddedFile> assets = {},
                    linux_backend::HostHooks hooks = idle_posting_hooks()) {
    context.identifier = "com.tolvera.test";
    context.assets = assets;
    made = WindowHost::create(context, std::move(hooks));
  }
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  AppContext context;
  std::expected<std::unique_ptr<WindowHost>, std::string> made;
};

// A private X server, the variables GTK reads pointed at it and at a private home, and GTK
// started on it; `missing` says what this machine lacks for it.
struct PrivateDesktop {
  PrivateDesktop() {
    if (test::xdotool_path().empty()) {
      missing = "xdotool is not installed";
    } else if (!xvfb.ok()) {
      missing = "no private X server: " + xvfb.error();
    } else {
      display.emplace("DISPLAY", xvfb.display().c_str());
      data.emplace("XDG_DATA_HOME", (dir.path() / "data").c_str());
      cache.emplace("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
      started = gtk_init_check(nullptr, nullptr);
      if (started) linux_backend::mark_main_thread();
    }
  }
  test::Xvfb xvfb;
  test::TempDir dir;
  std::optional<test::ScopedEnv> display, data, cache;
  std::string missing;
  bool started = false;
};

void placement_state_and_click_through() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  test::Xvfb& xvfb = desk.xvfb;

  ClickCounter below(xvfb.display(), 0, 0, 700, 500);
  ASSERT_TRUE(below.ok());

  TestHost owner;
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;

  WindowConfig island;
  island.label = "main";
  island.url = "index.html";
  island.width = 300;
  island.height = 200;
  island.decorations = false;
  island.resizable = false;
  ASSERT_TRUE(host.create_window(island));
  ASSERT_TRUE(host.set_position("main", {100, 100}));
  ASSERT_TRUE(pump_until([&] {
    auto at = host.inner_position("main");
    return at && *at == PhysicalPosition{100, 100};
  }));
  EXPECT_EQ(*host.outer_position("main"), (PhysicalPosition{100, 100}));
  EXPECT_FALSE(host.flags("main")->minimized);

  // The desktop as the placement code sees it.
  ASSERT_EQ(host.monitors().size(), 1u);
  auto screen = host.monitor_at({10, 10});
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->size, (PhysicalSize{test::kXvfbWidth, test::kXvfbHeight}));
  EXPECT_EQ(screen->work_size, (PhysicalSize{test::kXvfbWidth, test::kXvfbHeight}));
  EXPECT_FALSE(host.monitor_at({5000, 5000}));
  ASSERT_TRUE(test::xdotool(xvfb.display(), {"mousemove", "--sync", "321", "234"}));
  ASSERT_TRUE(pump_until([&] {
    auto cursor = host.cursor_position();
    return cursor && *cursor == PhysicalPosition{321, 234};
  }));

  // Solid only where the page draws: a click outside the rectangle reaches the window below.
  ASSERT_TRUE(host.set_input_region("main", std::vector<LogicalRect>{{10, 10, 100, 40}}));
  pump_until([] { return true; });
  ASSERT_TRUE(click(xvfb.display(), 120, 120));  // inside: the island's own
  ASSERT_TRUE(click(xvfb.display(), 300, 250));  // outside the rectangle, over the island
  ASSERT_TRUE(pump_until([&] { return below.presses().size() >= 1; }));
  EXPECT_EQ(below.presses(), (std::vector<std::pair<int, int>>{{300, 250}}));

  // No region: the whole window takes the cursor again.
  ASSERT_TRUE(host.set_input_region("main", std::nullopt));
  pump_until([] { return true; });
  ASSERT_TRUE(click(xvfb.display(), 300, 250));
  ASSERT_TRUE(click(xvfb.display(), 50, 50));  // beside the island
  ASSERT_TRUE(pump_until([&] { return below.presses().size() >= 2; }));
  EXPECT_EQ(below.presses(), (std::vector<std::pair<int, int>>{{300, 250}, {50, 50}}));

  // The captions overlay: above everything, off the taskbar.
  WindowConfig captions;
  captions.label = "captions";
  captions.caption_board = true;
  captions.title = "Legendas — Tolvera";
  captions.decorations = false;
  captions.transparent = true;
  captions.always_on_top = true;
  captions.skip_taskbar = true;
  captions.focus = false;
  captions.shadow = false;
  ASSERT_TRUE(host.create_window(captions));
  std::string state;
  const std::string xprop = "xprop -display " + xvfb.display() + " -id ";
  pump_until([&] {
    const std::string id = run_output(test::xdotool_path() + " search --name Legendas 2>/dev/null");
    if (id.empty()) return false;
    state = run_output(xprop + id.substr(0, id.find('\n')) + " _NET_WM_STATE 2>/dev/null");
    return state.find("ABOVE") != std::string::npos;
  });
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
}

// Says on the root window, as a window manager does, that frames are described by
// _NET_FRAME_EXTENTS; then sets that property on windows as a manager would. Nothing else
// of a manager: windows go where they are moved.
class FrameAnnouncer {
 public:
  explicit FrameAnnouncer(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    const ::Window root = DefaultRootWindow(dpy_);
    check_ = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
    XChangeProperty(dpy_, check_, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_), 1);
    XChangeProperty(dpy_, root, check, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_), 1);
    const Atom supported = atom("_NET_FRAME_EXTENTS");
    XChangeProperty(dpy_, root, atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&supported), 1);
    XSync(dpy_, False);
  }
  ~FrameAnnouncer() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  // Left, right, top, bottom.
  void set_extents(::Window window, long left, long right, long top, long bottom) {
    const long extents[] = {left, right, top, bottom};
    XChangeProperty(dpy_, window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    XSync(dpy_, False);
  }

 private:
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
  Display* dpy_ = nullptr;
  ::Window check_ = 0;
};

// The one-call read of windows and pointer gives what the single calls give, for a window
// placed bare on the root and for one inside a frame the manager describes; at `scale` 1 also
// the positions set, so both cannot be wrong alike.
void glance_answers_as_the_single_calls(int scale) {
  if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv gdk_scale("GDK_SCALE", std::to_string(scale).c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").c_str());
  // Before GTK looks at the screen: it reads the manager's support once in a while only.
  FrameAnnouncer manager(xvfb.display());
  ASSERT_TRUE(manager.ok());
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  linux_backend::mark_main_thread();
  TestHost owner;
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;

  auto window = [](std::string label, std::string title, bool visible) {
    WindowConfig config;
    config.label = std::move(label);
    config.title = std::move(title);
    config.url = "index.html";
    config.width = 300;
    config.height = 200;
    config.decorations = false;
    config.resizable = false;
    config.visible = visible;
    return config;
  };
  ASSERT_TRUE(host.create_window(window("main", "Bare probe", true)));
  ASSERT_TRUE(host.create_window(window("settings", "Framed probe", true)));
  ASSERT_TRUE(host.create_window(window("agenda", "Hidden probe", false)));
  ASSERT_TRUE(host.set_position("main", {100, 100}));
  ASSERT_TRUE(host.set_position("settings", {400, 300}));
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    id = run_output(test::xdotool_path() + " search --name 'Framed probe' 2>/dev/null");
    return !id.empty();
  }));
  // Odd sides: at scale 2 the frame's rounding to GDK's logical pixels shows.
  manager.set_extents(std::stoul(id.substr(0, id.find('\n'))), 3, 5, 29, 3);
  ASSERT_TRUE(test::xdotool(xvfb.display(), {"mousemove", "--sync", "322", "234"}));

  const std::vector<std::string_view> labels{"main", "absent", "settings", "agenda"};
  DesktopGlance glance;
  const bool settled = pump_until([&] {
    glance = host.glance(labels, true);
    auto at = host.inner_position("settings");
    return glance.cursor == PhysicalPosition{322, 234} && at && *at == PhysicalPosition{400, 300} &&
           host.outer_position("settings")->y < 300 &&
           host.inner_position("main") == PhysicalPosition{100, 100};
  });
  ASSERT_TRUE(settled) << "cursor " << (glance.cursor ? glance.cursor->x : -1);
  glance = host.glance(labels, true);

  ASSERT_EQ(glance.windows.size(), 3u);
  EXPECT_EQ(glance.windows[0].label, "main");
  EXPECT_EQ(glance.windows[1].label, "settings");
  EXPECT_EQ(glance.windows[2].label, "agenda");
  for (const WindowGlance& w : glance.windows) {
    SCOPED_TRACE(w.label);
    EXPECT_EQ(w.visible, *host.visible(w.label));
    if (!w.visible) {
      EXPECT_FALSE(w.outer_position || w.outer_size || w.inner_position);
      continue;
    }
    EXPECT_EQ(w.outer_position, *host.outer_position(w.label));
    EXPECT_EQ(w.outer_size, *host.outer_size(w.label));
    EXPECT_EQ(w.inner_position, *host.inner_position(w.label));
    EXPECT_EQ(w.scale_factor, *host.scale_factor(w.label));
    ASSERT_TRUE(w.flags);
    EXPECT_FALSE(w.flags->minimized);
  }
  EXPECT_EQ(glance.cursor, *host.cursor_position());
  EXPECT_EQ(glance.windows[0].scale_factor, scale);
  if (scale == 1) {
    EXPECT_EQ(glance.windows[0].outer_position, (PhysicalPosition{100, 100}));
    EXPECT_EQ(glance.windows[0].outer_size, (PhysicalSize{300, 200}));
    EXPECT_EQ(glance.windows[1].outer_position, (PhysicalPosition{397, 271}));
    EXPECT_EQ(glance.windows[1].outer_size, (PhysicalSize{308, 232}));
    EXPECT_EQ(glance.windows[1].inner_position, (PhysicalPosition{400, 300}));
  }

  // The pointer only when asked, and only beside a visible window.
  EXPECT_FALSE(host.glance(labels, false).cursor);
  const DesktopGlance hidden_only = host.glance({"agenda"}, true);
  ASSERT_EQ(hidden_only.windows.size(), 1u);
  EXPECT_FALSE(hidden_only.windows[0].visible);
  EXPECT_FALSE(hidden_only.cursor);
}

// The stamp a polling thread reads without the main thread: steady while nothing moves, new
// when the pointer moves, a window moves, hides, shows or goes.
void stamp_follows_windows_and_pointer() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  test::Xvfb& xvfb = desk.xvfb;
  linux_backend::HostHooks hooks = idle_posting_hooks();
  // Only raw motions show the pointer moving, but for a warp, seen at the second check.
  auto watch = std::make_shared<linux_backend::X11Watch>(std::chrono::milliseconds(2'000));
  hooks.watch = watch;
  TestHost owner({}, std::move(hooks));
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;
  for (const char* label : {"main", "agenda"}) {
    WindowConfig config;
    config.label = label;
    config.url = "index.html";
    config.width = 300;
    config.height = 200;
    config.decorations = false;
    config.visible = config.label == "main";
    ASSERT_TRUE(host.create_window(config));
  }
  ASSERT_TRUE(host.set_position("main", {100, 100}));
  ASSERT_TRUE(test::xdotool(xvfb.display(), {"mousemove", "--sync", "10", "10"}));

  auto stamp = [&] {
    std::optional<GlanceStamp> out;
    std::thread([&] { out = watch->stamp({"main", "agenda"}, true); }).join();
    return out;
  };
  std::optional<GlanceStamp> last;
  // Settled: mapped where it was put, and the same twice across a pump.
  auto changed = [&] {
    auto now = stamp();
    if (!now || now == last) return false;
    last = now;
    return true;
  };
  ASSERT_TRUE(pump_until([&] {
    auto at = host.inner_position("main");
    return at && *at == PhysicalPosition{100, 100} && !changed();
  }));
  ASSERT_TRUE(last);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pump_until([&] { return changed(); }, 300ms)) << "nothing moved";

  // How long a wait took on another thread while `act` ran and the main loop turned.
  auto waited = [&](std::chrono::milliseconds longest, const std::function<void()>& act) {
    std::atomic<bool> done{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread waiter([&] {
      watch->wait(longest);
      done = true;
    });
    act();
    pump_until([&] { return done.load(); }, longest + 5s);
    waiter.join();
    return std::chrono::steady_clock::now() - t0;
  };
  watch->wait(0ms);  // the set-up's own wakes, already seen by the stamps
  EXPECT_GE(waited(300ms, [] {}), 300ms) << "nothing moved: the wait runs its course";

  // A device's motion, as XTest sends it; then a warp, which sends no raw event.
  bool acted = false;
  const auto after_motion = waited(30s, [&] {
    acted = test::xdotool(xvfb.display(), {"mousemove_relative", "--sync", "140", "110"});
  });
  ASSERT_TRUE(acted);
  EXPECT_LT(after_motion, 15s) << "a motion ends the wait";
  EXPECT_TRUE(pump_until(changed, 1'000ms)) << "the pointer moved";
  ASSERT_TRUE(test::xdotool(xvfb.display(), {"mousemove", "--sync", "300", "250"}));
  EXPECT_TRUE(pump_until(changed)) << "the pointer was warped";
  EXPECT_LT(waited(30s, [&] { watch->wake(); }), 15s) << "woken";
  const auto after_move = waited(30s, [&] { acted = bool(host.set_position("main", {200, 150})); });
  ASSERT_TRUE(acted);
  EXPECT_LT(after_move, 15s) << "a move ends the wait";
  EXPECT_TRUE(pump_until(changed)) << "the window moved";
  ASSERT_TRUE(host.hide("main"));
  EXPECT_TRUE(pump_until(changed)) << "the window hid";
  ASSERT_TRUE(host.show("agenda"));
  EXPECT_TRUE(pump_until(changed)) << "the other window showed";
  ASSERT_TRUE(host.destroy_window("agenda"));
  EXPECT_TRUE(pump_until(changed)) << "the window went";
  EXPECT_FALSE(pump_until([&] { return changed(); }, 300ms));
}

// An app page as the program embeds it.
std::vector<uint8_t> packed_page(std::string_view page) {
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(page.size()));
  size_t packed_size = packed.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    page.size(), reinterpret_cast<const uint8_t*>(page.data()),
                                    &packed_size, packed.data()));
  packed.resize(packed_size);
  return packed;
}

// A script's answer in window `label`, or the error text.
std::string answer_of(WindowHost& host, const std::string& label, const std::string& script) {
  std::optional<std::string> answer;
  host.evaluate_script(label, script, [&](std::expected<std::string, std::string> r) {
    answer = r ? *r : "error: " + r.error();
  });
  EXPECT_TRUE(pump_until([&] { return answer.has_value(); })) << label;
  return answer.value_or("error: no answer");
}

// The microphone of the web engine: the app's own page is asked nothing and may capture
// (whether a device exists is the machine's business), a remote page's request is refused.
void media_only_for_the_app_pages() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  // A microphone to ask for: without a device the engine refuses before any permission.
  test::PulseDaemon pulse;
  if (!pulse.running()) GTEST_SKIP() << pulse.error();
  const auto packed = packed_page("<!doctype html><title>app</title><p>app</p>");
  const EmbeddedFile files[] = {{"/index.html", packed}};
  TestHost owner(files);
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;
  test::OnePageServer remote("<!doctype html><title>remote</title><p>remote</p>");
  for (const auto& [label, url] : {std::pair<std::string, std::string>{"main", "index.html"},
                                   {"remote", remote.url("/call")}}) {
    WindowConfig config;
    config.label = label;
    config.url = url;
    config.width = 300;
    config.height = 200;
    ASSERT_TRUE(host.create_window(config));
  }
  // The error's name when capture fails, "granted" when it runs.
  const std::string ask =
      "await new Promise((r) => document.readyState === 'complete' ? r() : "
      "addEventListener('load', r));"
      "try { const s = await navigator.mediaDevices.getUserMedia({ audio: true });"
      "  s.getTracks().forEach((t) => t.stop()); return 'granted'; }"
      "catch (e) { return String(e && e.name); }";
  auto run = [&](const char* label, const std::string& script) {
    return answer_of(host, label, script);
  };
  std::map<std::string, std::string> answers;
  for (const char* label : {"main", "remote"}) {
    // The address is the page's as soon as it is asked for, while scripts still run in the
    // previous document (about:blank): wait until the page's own document answers.
    const std::string path = label == std::string("main") ? "index.html" : "/call";
    ASSERT_TRUE(pump_until([&] {
      return run(label, "return location.href;").find(path) != std::string::npos;
    })) << label;
    answers[label] = run(label, ask);
  }
  EXPECT_EQ(answers["remote"], "\"NotAllowedError\"");
  // A page without the media devices (an insecure context, media off) fails with a TypeError.
  EXPECT_NE(answers["main"], "\"TypeError\"") << answers["main"];
  EXPECT_NE(answers["main"], "\"NotAllowedError\"") << answers["main"];
  EXPECT_EQ(answers["main"].rfind("error:", 0), std::string::npos) << answers["main"];
}

// A hidden window holds no page until it first shows (an empty view already costs the web
// process a page of its own); shown, its page loads, and hiding it again keeps the page.
void hidden_window_has_no_page_until_shown() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  const auto packed = packed_page("<!doctype html><title>app</title><p>app</p>");
  const EmbeddedFile files[] = {{"/index.html", packed}};
  TestHost owner(files);
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;
  WindowConfig config;
  config.label = "agenda";
  config.url = "index.html";
  config.width = 300;
  config.height = 200;
  config.visible = false;
  ASSERT_TRUE(host.create_window(config));
  auto run = [&](const std::string& script) { return answer_of(host, "agenda", script); };
  pump_until([] { return false; }, 300ms);
  const std::string in = "return [document.readyState, document.title, location.href].join(' ');";
  EXPECT_EQ(run(in), "error: no page loaded yet");
  EXPECT_FALSE(host.url("agenda"));

  ASSERT_TRUE(host.show("agenda"));
  // The address is the page's as soon as it is asked for: the document's state says it is in.
  const std::string loaded = "\"complete app tolvera-app://localhost/index.html\"";
  EXPECT_TRUE(pump_until([&] { return run(in) == loaded; })) << run(in);
  ASSERT_TRUE(host.hide("agenda"));
  EXPECT_EQ(run(in), loaded);
}

TEST(WindowHostX11, AHiddenWindowHasNoPageUntilItFirstShows) {
  test::test_in_child(hidden_window_has_no_page_until_shown);
}

TEST(WindowHostX11, OnlyTheAppPagesGetTheMicrophone) {
  test::test_in_child(media_only_for_the_app_pages);
}

TEST(WindowHostX11, StampFollowsWindowsAndPointerFromAnotherThread) {
  test::test_in_child(stamp_follows_windows_and_pointer);
}

TEST(WindowHostX11, GlanceAnswersAsTheSingleCalls) {
  test::test_in_child([] { glance_answers_as_the_single_calls(1); });
}

TEST(WindowHostX11, GlanceAnswersAsTheSingleCallsAtScaleTwo) {
  test::test_in_child([] { glance_answers_as_the_single_calls(2); });
}

// GTK starts once per process, so the host runs in a child of its own: the test then holds
// when repeated in one process.
TEST(WindowHostX11, PlacementStateAndClickThroughOnARealServer) {
  test::test_in_child(placement_state_and_click_through);
}

// A window with no page shows a caption board: its panel where the painter put it and
// nothing around it, the close button answering a press while the pointer is over the panel,
// and a page's window refusing a board.
void caption_board_window() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  TestHost owner;
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;

  std::vector<CaptionBoardPlace> places;
  int closes = 0;
  WindowConfig config;
  config.label = "captions";
  config.caption_board = true;
  config.transparent = true;
  config.decorations = false;
  config.resizable = false;
  config.focus = false;
  config.width = 800;
  config.height = 170;
  config.on_board_place = [&](const CaptionBoardPlace& place) { places.push_back(place); };
  config.on_board_close = [&] { ++closes; };
  ASSERT_TRUE(host.create_window(config));
  ASSERT_TRUE(host.set_position("captions", {0, 0}));
  ASSERT_TRUE(host.show("captions"));

  CaptionBoard board;
  board.layout = CaptionLayout::below;
  board.close_tip = "Close captions";
  CaptionLine said;
  said.text = "good morning all";
  said.large = true;
  board.rows = {CaptionRow{1, "A", "", {said}}};
  ASSERT_TRUE(host.show_caption_board("captions", board));
  ASSERT_TRUE(pump_until([&] {
    return !places.empty() && !places.back().hits.empty() && places.back().window.width == 800;
  }));
  const LogicalRect panel = places.back().hits.front();
  EXPECT_GT(panel.y, 170 / 2) << "the strip stands at the bottom of the window";

  std::optional<std::expected<Snapshot, std::string>> shot;
  host.snapshot("captions", [&](std::expected<Snapshot, std::string> s) { shot = std::move(s); });
  ASSERT_TRUE(pump_until([&] { return shot.has_value(); }));
  ASSERT_TRUE(*shot) << shot->error();
  const Snapshot& pixels = **shot;
  ASSERT_EQ(pixels.width, 800u);
  auto alpha = [&](double x, double y) {
    return pixels.rgba[(static_cast<size_t>(y) * pixels.width + static_cast<size_t>(x)) * 4 + 3];
  };
  EXPECT_GT(alpha(panel.x + panel.width / 2, panel.y + panel.height / 2), 200);
  EXPECT_EQ(alpha(4, 4), 0) << "the window around the panel must stay clear";

  // The close button shows under the pointer, at the panel's top-right corner.
  const int x = static_cast<int>(panel.x + panel.width - 20);
  const int y = static_cast<int>(panel.y + 20);
  ASSERT_TRUE(test::xdotool(desk.xvfb.display(),
                            {"mousemove", "--sync", std::to_string(x), std::to_string(y)}));
  pump_until([] { return false; }, 200ms);
  ASSERT_TRUE(click(desk.xvfb.display(), x, y));
  EXPECT_TRUE(pump_until([&] { return closes == 1; }));

  ASSERT_TRUE(host.show_caption_board("captions", CaptionBoard{}));
  EXPECT_TRUE(pump_until([&] { return places.back().hits.empty(); }));

  WindowConfig page;
  page.label = "main";
  page.url = "index.html";
  page.visible = false;
  ASSERT_TRUE(host.create_window(page));
  EXPECT_FALSE(host.show_caption_board("main", board));
}

TEST(WindowHostX11, ACaptionBoardWindowDrawsItsPanelAndHearsItsCloseButton) {
  test::test_in_child(caption_board_window);
}

// The viewable top-level windows whose role is "loading", as another client sees them.
std::vector<::Window> loading_windows(Display* dpy) {
  std::vector<::Window> out;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return out;
  const Atom role = XInternAtom(dpy, "WM_WINDOW_ROLE", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(dpy, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(dpy, children[i], role, 0, 16, False, XA_STRING, &type, &format, &items,
                           &left, &value) == Success &&
        value) {
      if (std::string(reinterpret_cast<char*>(value), items) == "loading")
        out.push_back(children[i]);
      XFree(value);
    }
  }
  if (children) XFree(children);
  return out;
}

// The colour of one pixel of `window`, as 0xRRGGBB.
unsigned long pixel_at(Display* dpy, ::Window window, int x, int y) {
  XImage* image = XGetImage(dpy, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0xffffffff;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

void loading_look_before_the_page() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  Display* dpy = XOpenDisplay(desk.xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  TestHost owner;
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;

  WindowConfig login;
  login.label = "login";
  login.url = "login.html";
  login.width = 200;
  login.height = 150;
  login.visible = false;
  login.center = true;
  login.decorations = false;
  login.loading_look = WindowConfig::LoadingLook{.background = {0x10, 0x20, 0x30, 255},
                                                 .mark = {0xf0, 0xf0, 0xf0, 255},
                                                 .mark_x = 100,
                                                 .mark_y = 75};
  // Drawn before the loop turns and before any web view exists: the program's loop only
  // starts once every window is made.
  host.show_loading_look(login);
  std::vector<::Window> shown = loading_windows(dpy);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(pixel_at(dpy, shown[0], 5, 5), 0x102030u);
  EXPECT_EQ(pixel_at(dpy, shown[0], 100 - 11, 75), 0xf0f0f0u);  // the spinner's left edge
  EXPECT_EQ(pixel_at(dpy, shown[0], 100 + 11, 75), 0x102030u);  // its open quarter

  // Made hidden, the window keeps its look; shown, its page draws in the same window.
  ASSERT_TRUE(host.create_window(login));
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(loading_windows(dpy), shown);
  ASSERT_TRUE(host.show("login"));
  EXPECT_TRUE(pump_until([&] { return loading_windows(dpy).empty(); }));
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, shown[0], &attrs));
  EXPECT_EQ(attrs.map_state, IsViewable);

  // A window hidden before it ever shows (another window comes first) goes at once.
  WindowConfig other = login;
  other.label = "other";
  host.show_loading_look(other);
  ASSERT_TRUE(host.create_window(other));
  ASSERT_EQ(loading_windows(dpy).size(), 1u);
  ASSERT_TRUE(host.hide("other"));
  pump_until([] { return false; }, 100ms);
  XSync(dpy, False);
  EXPECT_TRUE(loading_windows(dpy).empty());
  XCloseDisplay(dpy);
}

TEST(WindowHostX11, LoadingLookShowsBeforeThePageAndGivesWayToIt) {
  test::test_in_child(loading_look_before_the_page);
}

// The viewable top-level window named `name`, 0 when none is.
::Window window_named(Display* dpy, const std::string& name) {
  ::Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    XWindowAttributes attrs;
    char* title = nullptr;
    if (XGetWindowAttributes(dpy, children[i], &attrs) && attrs.map_state == IsViewable &&
        XFetchName(dpy, children[i], &title) && title) {
      if (name == title) found = children[i];
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

// Every window's pixels keep their colour however often they repaint, on a machine without a
// GPU as the program sets it up. A transparent window's translucent pixels need its view to
// composite: drawn without, each repaint was laid over the last and a half-transparent green grew
// opaque within a few repaints. A window whose pixels are all opaque (not transparent, or its page
// covering it) draws without compositing, which keeps the web process from holding a compositor
// for it, and its pixels stay right as well.
void pixels_keep_their_colour() {
  PrivateDesktop desk;
  if (!desk.missing.empty()) GTEST_SKIP() << desk.missing;
  ASSERT_TRUE(desk.started);
  (void)choose_software_drawing();
  Display* dpy = XOpenDisplay(desk.xvfb.display().c_str());
  ASSERT_NE(dpy, nullptr);
  struct Case {
    const char* title;
    bool transparent;
    bool opaque_page;
    const char* alpha;    // of the box's colour
    unsigned long green;  // as the window's (premultiplied) pixels hold it
    bool composited;
    unsigned long vacated;  // the green where the box was, once it has narrowed
  };
  static constexpr Case kCases[] = {
      {"Glass", true, false, "0.5", 100, true, 0},
      {"Sheet", true, true, "1", 200, false, 0},
      {"Plain", false, false, "1", 200, false, 255},
  };
  std::vector<std::vector<uint8_t>> pages;
  std::vector<std::string> paths;
  for (const Case& c : kCases) {
    pages.push_back(packed_page(
        std::string("<!doctype html><title>t</title><body style='margin:0;background:") +
        (c.opaque_page ? "black" : "transparent") +
        "'><div id=b style='width:200px;height:100px;background:rgba(0,200,0," + c.alpha +
        ")'></div>"));
    paths.push_back("/" + std::string(c.title) + ".html");
  }
  std::vector<EmbeddedFile> files;
  for (size_t i = 0; i < pages.size(); ++i) files.push_back({paths[i], pages[i]});
  TestHost owner(files);
  ASSERT_TRUE(owner.made) << owner.made.error();
  WindowHost& host = **owner.made;
  for (const Case& c : kCases) {
    WindowConfig config;
    config.label = c.title;
    config.url = std::string(c.title) + ".html";
    config.title = c.title;
    config.width = 200;
    config.height = 100;
    config.decorations = false;
    config.transparent = c.transparent;
    config.opaque_page = c.opaque_page;
    config.shadow = false;
    ASSERT_TRUE(host.create_window(config));
  }
  auto run = [&](const char* label, const std::string& script) {
    return answer_of(host, label, script);
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(pump_until(
        [&] { return run(c.title, "return document.getElementById('b') ? 1 : 0;") == "1"; }));
    // Three-dimensional transforms are there only where the page composites its layers.
    EXPECT_EQ(run(c.title, "return matchMedia('(-webkit-transform-3d)').matches ? 1 : 0;"),
              c.composited ? "1" : "0");
    ::Window window = 0;
    ASSERT_TRUE(pump_until([&] { return (window = window_named(dpy, c.title)) != 0; }));
    const auto green = [&] { return (pixel_at(dpy, window, 150, 50) >> 8) & 0xff; };
    EXPECT_TRUE(pump_until([&] { return green() > 0; }));
    pump_until([] { return false; }, 300ms);
    const unsigned long first = green();
    EXPECT_NEAR(first, c.green, 3);
    // Each a repaint of the whole box in the same colour, but for a step of green.
    for (int i = 0; i < 12; ++i) {
      run(c.title, std::string("document.getElementById('b').style.background = 'rgba(0,") +
                       (i % 2 ? "201" : "200") + ",0," + c.alpha + ")'; return 0;");
      pump_until([] { return false; }, 60ms);
    }
    pump_until([] { return false; }, 300ms);
    EXPECT_NEAR(green(), first, 3);
    // Where the box no longer reaches, the window shows what is behind it again.
    run(c.title, "document.getElementById('b').style.width = '100px'; return 0;");
    EXPECT_TRUE(pump_until([&] { return green() == c.vacated; })) << green();
  }
  XCloseDisplay(dpy);
}

TEST(WindowHostX11, PixelsKeepTheirColourThroughRepaintsWithOrWithoutCompositing) {
  test::test_in_child(pixels_keep_their_colour);
}

}  // namespace
}  // namespace tolvera::platform
