// The launcher users start: it maps the first window's loading look at once and becomes the
// program (the same process); the look goes when the program's own window is up, or when the
// program ends, and no look shows where the program opens no window. Driven with a stand-in
// program (a script beside a copy of the launcher) and with the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 60s;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for(const std::function<bool()>& done, Clock::duration limit = kLimit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool alive(int pid) {
  return ::kill(pid, 0) == 0;
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// Another client of the server: hears every top-level window made, mapped and destroyed, in
// order, and reads windows as the desktop would.
class Watch {
 public:
  explicit Watch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Watch() { xcb_disconnect(c_); }

  struct Event {
    uint8_t kind;  // XCB_CREATE_NOTIFY, XCB_MAP_NOTIFY, XCB_DESTROY_NOTIFY
    xcb_window_t window;
    uint32_t pid;  // _NET_WM_PID when it was mapped; 0 otherwise
    std::string role;
  };

  // Reads what the server has sent before now.
  const std::vector<Event>& events() {
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const uint8_t kind = e->response_type & 0x7f;
      if (kind == XCB_CREATE_NOTIFY) {
        const auto* ev = reinterpret_cast<xcb_create_notify_event_t*>(e);
        events_.push_back({kind, ev->window, 0, {}});
      } else if (kind == XCB_MAP_NOTIFY) {
        const auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
        events_.push_back({kind, ev->window, pid(ev->window), text(ev->window, "WM_WINDOW_ROLE")});
      } else if (kind == XCB_DESTROY_NOTIFY) {
        const auto* ev = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
        events_.push_back({kind, ev->window, 0, {}});
      }
      free(e);
    }
    return events_;
  }
  std::optional<Event> first(uint8_t kind, const std::function<bool(const Event&)>& which) {
    for (const Event& e : events())
      if (e.kind == kind && which(e)) return e;
    return std::nullopt;
  }
  bool destroyed(xcb_window_t window) {
    return first(XCB_DESTROY_NOTIFY, [&](const Event& e) { return e.window == window; })
        .has_value();
  }
  size_t count(uint8_t kind) {
    size_t n = 0;
    for (const Event& e : events()) n += e.kind == kind;
    return n;
  }

  Rect geometry(xcb_window_t window) {
    auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
    Rect out;
    if (g) out = {g->x, g->y, g->width, g->height};
    free(g);
    return out;
  }
  std::string text(xcb_window_t window, const char* name) {
    auto* prop = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    std::string out;
    if (prop)
      out.assign(static_cast<const char*>(xcb_get_property_value(prop)),
                 xcb_get_property_value_length(prop));
    free(prop);
    return out;
  }
  uint32_t pid(xcb_window_t window) {
    const std::string value = text(window, "_NET_WM_PID");
    uint32_t pid = 0;
    if (value.size() == 4) std::memcpy(&pid, value.data(), 4);
    return pid;
  }
  // What the screen shows in `r`, as 0xrrggbb a pixel, row by row.
  std::vector<uint32_t> pixels(const Rect& r) {
    auto* image = xcb_get_image_reply(c_,
                                      xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                                                    r.x, r.y, r.width, r.height, ~0u),
                                      nullptr);
    std::vector<uint32_t> out;
    if (image && xcb_get_image_data_length(image) == r.width * r.height * 4) {
      const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
      for (int i = 0; i < r.width * r.height; ++i) out.push_back(data[i] & 0xffffff);
    }
    free(image);
    return out;
  }
  int screen_width() const { return screen_->width_in_pixels; }
  int screen_height() const { return screen_->height_in_pixels; }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return out;
  }
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::vector<Event> events_;
};

// A private profile on `display`.
test::ExecOptions profile(const fs::path& home, const std::optional<std::string>& display) {
  test::ExecOptions options = test::private_profile(home.string(), display);
  options.env["GDK_SCALE"] = std::nullopt;
  return options;
}

fs::path look_file(const fs::path& home) {
  return home / "cache" / "com.tolvera.desktop" / "first-window";
}

// A copy of the launcher with a script in the program's place: it writes its pid and the
// descriptor it was handed, then does `then` (shell) and waits to be ended.
struct StandInProgram {
  test::TempDir dir;
  fs::path launcher = dir.path() / "tolvera_translate";
  fs::path said = dir.path() / "said";
  explicit StandInProgram(const std::string& then) {
    fs::copy_file(test::product_executable(), launcher);
    const fs::path body = dir.path() / "tolvera_translate_app";
    std::ofstream(body) << "#!/bin/sh\n"
                        << "echo \"$$ ${TOLVERA_FIRST_FRAME_FD:-none}\" > '" << said.string()
                        << ".new' && mv '" << said.string() << ".new' '" << said.string() << "'\n"
                        << then << "\nexec sleep 120\n";
    fs::permissions(body, fs::perms::owner_all);
  }
  // "<pid> <descriptor or none>" once the program has started.
  std::string wait_said() {
    wait_for([&] { return fs::exists(said); });
    std::string text = read_file(said);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
};

struct Case {
  const char* name;
  std::vector<std::string> args = {};
  // Written to the look file before the start; empty: none (a fresh profile).
  std::string look = {};
  // The profile has settings: the program ran in it.
  bool settings = false;
  bool instance_running = false;
  bool display = true;
  bool shows = true;
  // With `shows`: where, and the colour in its top-left corner.
  std::optional<Rect> place = std::nullopt;
  uint32_t corner = 0x000000;
};

TEST(LaunchExecutable, ShowsTheLoadingLookOnlyWhereTheProgramOpensWindows) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  const std::string placed =
      "tolvera-first-window 1\nplace 10 20 200 100\ndecorated 0\nbackground 102030\n"
      "mark f5f5f7 100 60 24 2\ntitle Tolvera\n";
  const Case cases[] = {
      {.name = "a plain start: the sign-in look, centred", .args = {}},
      {.name = "at login", .args = {"--at-login"}},
      {.name = "where the program placed it last",
       .args = {},
       .look = placed,
       .place = Rect{10, 20, 200, 100},
       .corner = 0x102030},
      {.name = "a link for a program not yet running", .args = {"tolvera://auth/x"}},
      {.name = "help", .args = {"--help"}, .shows = false},
      {.name = "a command-line mode", .args = {"--camera-status"}, .shows = false},
      {.name = "an unknown switch", .args = {"--nonsense"}, .shows = false},
      {.name = "an instance already runs",
       .args = {"tolvera://auth/x"},
       .instance_running = true,
       .shows = false},
      {.name = "no display", .args = {}, .display = false, .shows = false},
      {.name = "a profile from before looks were recorded",
       .args = {},
       .settings = true,
       .shows = false},
      {.name = "a recorded look in a profile with settings",
       .args = {},
       .look = placed,
       .settings = true,
       .place = Rect{10, 20, 200, 100},
       .corner = 0x102030},
      {.name = "the program's first window has no loading look",
       .args = {},
       .look = "tolvera-first-window 1\nnone\n",
       .shows = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watch watch(xvfb.display());
    StandInProgram program("");
    test::TempDir home;
    fs::permissions(home.path(), fs::perms::owner_all, fs::perm_options::replace);
    if (!c.look.empty()) {
      fs::create_directories(look_file(home.path()).parent_path());
      std::ofstream(look_file(home.path())) << c.look;
    }
    if (c.settings) {
      fs::create_directories(home.path() / "config" / "com.tolvera.desktop");
      std::ofstream(home.path() / "config" / "com.tolvera.desktop" / "settings.json") << "{}";
    }
    std::optional<int> held;
    if (c.instance_running) {
      held = ::open((home.path() / "com.tolvera.desktop.sock.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::flock(*held, LOCK_EX), 0);
    }
    const int pid = test::start_program(
        program.launcher.string(), c.args,
        profile(home.path(), c.display ? std::optional(xvfb.display()) : std::nullopt));
    // The same process becomes the program, handed the stand-in's connection when there is one.
    const std::string said = program.wait_said();
    EXPECT_EQ(said.substr(0, said.find(' ')), std::to_string(pid));
    EXPECT_EQ(said.ends_with(" none"), !c.shows) << said;
    if (c.shows) {
      auto mapped = watch.first(XCB_MAP_NOTIFY, [&](const Watch::Event& e) {
        return e.pid == static_cast<uint32_t>(pid);
      });
      ASSERT_TRUE(mapped);
      EXPECT_EQ(mapped->role, "loading");
      EXPECT_EQ(watch.text(mapped->window, "WM_CLASS"),
                std::string("tolvera_translate\0Tolvera_translate\0", 36));
      const Rect at = watch.geometry(mapped->window);
      const Rect want = c.place.value_or(
          Rect{(watch.screen_width() - 420) / 2, (watch.screen_height() - 560) / 2, 420, 560});
      EXPECT_EQ(at, want);
      const std::vector<uint32_t> px = watch.pixels(at);
      ASSERT_EQ(px.size(), static_cast<size_t>(at.width * at.height));
      EXPECT_EQ(px[0], c.corner);
      // The spinner's ring, drawn in its ink, left of its centre where it is closed.
      const int mark_x = c.place ? 100 : 210, mark_y = c.place ? 60 : 300;
      EXPECT_EQ(px[mark_y * at.width + mark_x - 11], 0xf5f5f7u);
      EXPECT_EQ(px[mark_y * at.width + mark_x + 11], c.corner) << "the right quarter is open";
      // Gone with the program, however it ends.
      test::stop_program(pid, SIGKILL);
      EXPECT_TRUE(wait_for([&] { return watch.destroyed(mapped->window); }));
    } else {
      // The start is over once the program runs: a stand-in would have been made by then.
      test::stop_program(pid, SIGKILL);
      EXPECT_EQ(watch.count(XCB_CREATE_NOTIFY), 0u);
    }
    if (held) ::close(*held);
  }
}

// The program closes the connection it was handed: the stand-in goes while it runs on.
TEST(LaunchExecutable, TheLookGoesWhenTheProgramEndsIt) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Watch watch(xvfb.display());
  StandInProgram program(
      "eval \"exec ${TOLVERA_FIRST_FRAME_FD}>&-\" && touch \"$(dirname \"$0\")/closed\"");
  test::TempDir home;
  fs::permissions(home.path(), fs::perms::owner_all, fs::perm_options::replace);
  const int pid =
      test::start_program(program.launcher.string(), {}, profile(home.path(), xvfb.display()));
  ASSERT_FALSE(program.wait_said().ends_with(" none"));
  ASSERT_TRUE(wait_for([&] { return fs::exists(program.dir.path() / "closed"); }));
  // The only client: its window may be gone before it is read, with its pid.
  auto mapped = watch.first(XCB_MAP_NOTIFY, [](const Watch::Event&) { return true; });
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(wait_for([&] { return watch.destroyed(mapped->window); }));
  EXPECT_TRUE(alive(pid));
  test::stop_program(pid, SIGKILL);
}

// With TOLVERA_SHOTS naming a folder, a picture is kept there as <name>.ppm to look at.
void keep_picture(const std::vector<uint32_t>& px, const Rect& r, const std::string& name) {
  const char* dir = std::getenv("TOLVERA_SHOTS");
  if (dir == nullptr || px.size() != static_cast<size_t>(r.width * r.height)) return;
  std::ofstream out(fs::path(dir) / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << r.width << " " << r.height << "\n255\n";
  for (uint32_t p : px) out << char(p >> 16) << char(p >> 8) << char(p);
}

// Pixels whose colour differs by more than antialiasing does.
size_t differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size()) return std::max(a.size(), b.size());
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i)
    for (int shift = 0; shift <= 16; shift += 8)
      if (std::abs(int((a[i] >> shift) & 0xff) - int((b[i] >> shift) & 0xff)) > 24) {
        ++n;
        break;
      }
  return n;
}

// The real program on a fresh profile: the launcher's look first, then the program's own
// window in the same place and look, and only then does the stand-in go.
TEST(LaunchExecutable, StandsInUntilTheProgramsOwnWindowIsUp) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Watch watch(xvfb.display());
  test::TempDir home;
  fs::permissions(home.path(), fs::perms::owner_all, fs::perm_options::replace);
  const int pid =
      test::start_program(test::product_executable(), {}, profile(home.path(), xvfb.display()));
  const uint32_t own = static_cast<uint32_t>(pid);
  std::optional<Watch::Event> stand_in;
  ASSERT_TRUE(wait_for([&] {
    return (stand_in =
                watch.first(XCB_MAP_NOTIFY, [&](const Watch::Event& e) { return e.pid == own; }))
        .has_value();
  }));
  EXPECT_EQ(stand_in->role, "loading");
  const Rect at = watch.geometry(stand_in->window);
  const std::vector<uint32_t> first_frame = watch.pixels(at);
  keep_picture(first_frame, at, "launch_first_frame");
  std::optional<Watch::Event> own_window;
  ASSERT_TRUE(wait_for([&] {
    return (own_window = watch.first(XCB_MAP_NOTIFY,
                                     [&](const Watch::Event& e) {
                                       return e.pid == own && e.window != stand_in->window;
                                     }))
        .has_value();
  }));
  EXPECT_EQ(watch.geometry(own_window->window), at);
  ASSERT_TRUE(wait_for([&] { return watch.destroyed(stand_in->window); }));
  EXPECT_TRUE(alive(pid));
  // The program's window in its loading look (unless its page has already drawn over it).
  const std::vector<uint32_t> handed_over = watch.pixels(at);
  if (watch.text(own_window->window, "WM_WINDOW_ROLE") == "loading") {
    keep_picture(handed_over, at, "launch_program_loading");
    EXPECT_LE(differing(first_frame, handed_over), 16u) << "the program's look differs";
  }
  // Its page in, and the look recorded for the next start.
  EXPECT_TRUE(wait_for([&] { return watch.text(own_window->window, "WM_WINDOW_ROLE").empty(); }));
  std::this_thread::sleep_for(2s);  // the page's first frame to settle, for the picture only
  keep_picture(watch.pixels(at), at, "launch_loaded");
  EXPECT_NE(read_file(look_file(home.path()))
                .find("place " + std::to_string(at.x) + " " + std::to_string(at.y) + " 420 560\n"),
            std::string::npos)
      << read_file(look_file(home.path()));
  test::stop_program(pid, SIGTERM);
  EXPECT_FALSE(alive(pid));
}

}  // namespace
}  // namespace tolvera
