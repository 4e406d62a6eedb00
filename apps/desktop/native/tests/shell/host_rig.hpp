#pragma once
// The built program on a private desktop: X server, session bus with a keyring, sound server,
// the hosted-backend test server (a Node process) and the translation-server peer. What the
// tests of the real program share: starting it, finding its windows, looking at and driving
// them as a user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/test_ca.hpp"
#include "peers/translation_server.hpp"
#include "platform/kv_store.hpp"
#include "platform/linux/backends.hpp"
#include "platform/protect.hpp"
#include "platform/screen.hpp"
#include "settings/record.hpp"
#include "settings/store.hpp"
#include "settings/vault.hpp"
#include "support/child_process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/session_bus.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera::host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: a loaded machine starts WebKit's processes slowly.
constexpr auto kLimit = 60s;
constexpr std::string_view kEmail = "nova@example.com";
// The client library keeps its session under "sb-<first label of the host>-auth-token".
constexpr std::string_view kSessionKey = "sb-127-auth-token";
constexpr const char* kUnshare = "/usr/bin/unshare";
constexpr std::string_view kSystemTrust = "/etc/ssl/certs/ca-certificates.crt";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls `ready` until it holds or `limit` passes; what it saw last decides.
inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = kLimit) {
  const auto end = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Every file below `root` whose bytes contain `needle`.
inline std::vector<fs::path> files_containing(const fs::path& root, std::string_view needle) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Whether a captured pixel (blue, green, red) is of a kind.
using PixelTest = bool (*)(uint8_t b, uint8_t g, uint8_t r);

inline size_t coloured_pixels(const platform::Pixels& p, PixelTest test) {
  size_t n = 0;
  for (size_t i = 0; i + 3 < p.bgrx.size(); i += 4)
    if (test(p.bgrx[i], p.bgrx[i + 1], p.bgrx[i + 2])) ++n;
  return n;
}

inline bool any_colour(uint8_t b, uint8_t g, uint8_t r) {
  return b > 24 || g > 24 || r > 24;
}
// The running power control's green, at whatever opacity the island is drawn.
inline bool accent(uint8_t b, uint8_t g, uint8_t r) {
  return g > 90 && g > r + 40 && g > b + 80;
}
// The sign-in form's address field (the kit's raised surface).
inline bool address_field(uint8_t b, uint8_t g, uint8_t r) {
  return b == 0x2e && g == 0x2c && r == 0x2c;
}
// The sign-in form's notice that the link went out.
inline bool sent_notice(uint8_t b, uint8_t g, uint8_t r) {
  return b == 0x08 && g == 0x2e && r == 0x1f;
}
// The power control's blue while it starts or stops.
inline bool busy(uint8_t b, uint8_t g, uint8_t r) {
  return b > 90 && b > r + 50 && b > g + 30;
}

// The island's power control: the first wide run of its colour (grey idle, green lit); where
// it starts and its middle.
struct Control {
  uint32_t left = 0;
  int x = 0;
  int y = 0;
};
inline bool idle_grey(uint8_t b, uint8_t g, uint8_t r) {
  return std::abs(b - 63) <= 6 && std::abs(g - 61) <= 6 && std::abs(r - 61) <= 6;
}
inline std::optional<Control> power_control(const platform::Pixels& p, PixelTest colour) {
  auto of = [&](uint32_t x, uint32_t y) {
    const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
    return colour(c[0], c[1], c[2]);
  };
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0, run = 0; x < p.width; ++x) {
      run = of(x, y) ? run + 1 : 0;
      if (run < 30) continue;
      const uint32_t left = x + 1 - run;
      uint32_t right = x;
      while (right + 1 < p.width && of(right + 1, y)) ++right;
      uint32_t bottom = y;
      while (bottom + 1 < p.height && of(left + 3, bottom + 1)) ++bottom;
      return Control{left, static_cast<int>(left + right) / 2, static_cast<int>(y + bottom) / 2};
    }
  }
  return std::nullopt;
}

// Whether the drawing sits in the middle of the window, as the island's does once painted. On
// a loaded machine a window that grew can show the web view's picture for its previous size at
// its left edge for over half a second; a press aimed at that picture lands on another control.
inline bool drawn_centred(const platform::Pixels& p) {
  uint32_t left = p.width, right = 0;
  for (uint32_t y = 0; y < p.height; ++y) {
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      if (!any_colour(c[0], c[1], c[2])) continue;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  }
  if (left > right) return false;
  const int margin_left = static_cast<int>(left);
  const int margin_right = static_cast<int>(p.width - 1 - right);
  return std::abs(margin_left - margin_right) <= 4;
}

// Idle: drawn, its power control grey, neither lit nor busy. Controls are wide runs of their
// colour; a flag's green or blue in the language chip is not one.
inline bool idle_island(const platform::Pixels& p) {
  return coloured_pixels(p, any_colour) > 200 && power_control(p, idle_grey) &&
         !power_control(p, accent) && !power_control(p, busy);
}
// Lit: the power control green, nothing busy.
inline bool lit_island(const platform::Pixels& p) {
  return power_control(p, accent) && !power_control(p, busy);
}

// Pixels that differ between two pictures of a window (all of them when its size changed).
// Light text on the island's dark surface.
inline bool light_ink(uint8_t b, uint8_t g, uint8_t r) {
  return r > 140 && g > 140 && b > 140 && std::max({r, g, b}) - std::min({r, g, b}) < 30;
}

struct Box {
  uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
  bool empty() const { return left > right; }
  int x() const { return static_cast<int>(left + right) / 2; }
  int y() const { return static_cast<int>(top + bottom) / 2; }
};
// A solid block of a colour at least `width` wide and `height` tall (a filled button, a run of
// block characters), where it starts; text and one-pixel rings are not one.
inline std::optional<Box> solid_block(const platform::Pixels& p, PixelTest test, uint32_t width,
                                      uint32_t height) {
  auto of = [&](uint32_t x, uint32_t y) {
    const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
    return test(c[0], c[1], c[2]);
  };
  for (uint32_t y = 0; y + height <= p.height; ++y)
    for (uint32_t x = 0, run = 0; x < p.width; ++x) {
      run = of(x, y) ? run + 1 : 0;
      if (run < width) continue;
      const uint32_t left = x + 1 - run;
      uint32_t bottom = y;
      while (bottom + 1 < p.height && of(left + width / 2, bottom + 1) && of(left, bottom + 1) &&
             of(x, bottom + 1))
        ++bottom;
      if (bottom + 1 - y >= height) return Box{left, y, x, bottom};
    }
  return std::nullopt;
}

inline size_t changed_pixels(const platform::Pixels& a, const platform::Pixels& b) {
  if (a.width != b.width || a.height != b.height) return size_t{b.width} * b.height;
  size_t n = 0;
  for (size_t i = 0; i + 3 < a.bgrx.size(); i += 4)
    if (!std::equal(a.bgrx.begin() + i, a.bgrx.begin() + i + 3, b.bgrx.begin() + i)) ++n;
  return n;
}

// With TOLVERA_SHOTS set to a folder (as for the page tests), each picture the test takes is kept
// there as <name>.ppm, to see what the program showed.
inline void keep_picture(const std::optional<platform::Pixels>& px, const std::string& name) {
  const char* dir = std::getenv("TOLVERA_SHOTS");
  if (dir == nullptr || !px) return;
  std::ofstream out(fs::path(dir) / (name + ".ppm"), std::ios::binary);
  out << "P6\n" << px->width << " " << px->height << "\n255\n";
  for (size_t i = 0; i + 3 < px->bgrx.size(); i += 4)
    out << px->bgrx[i + 2] << px->bgrx[i + 1] << px->bgrx[i];
}

// Whether `display` holds no key down (soon: another client's events may still be queued).
inline bool keys_released(const std::string& display) {
  return wait_for([&] { return test::held_keys(display).empty(); }, 5s);
}

// Focuses `w` on `display` and sends it keys; false also when a key stays down. Keys go through
// the server's test extension to the focused window, press and release alike. Aimed at a window
// instead, xdotool picks the route per event from the focus of that moment: a press that hides
// its window sends the release to the window alone, and the server holds the key for good,
// repeating it into every later start on the display.
inline bool send_keys(const std::string& display, const platform::TopLevelWindow& w,
                      const std::vector<std::string>& names) {
  if (!test::xdotool(display, {"windowfocus", "--sync", std::to_string(w.id.value)})) return false;
  for (const std::string& name : names)
    if (!test::xdotool(display, {"key", "--clearmodifiers", name})) return false;
  return keys_released(display);
}

// 16-bit mono PCM at `rate` as a WAV file, for a player to speak into the private server.
inline void write_wav(const fs::path& file, const std::vector<int16_t>& pcm, uint32_t rate) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<uint32_t>(pcm.size() * 2);
  std::ofstream out(file, std::ios::binary);
  out << "RIFF" << u32(36 + bytes) << "WAVEfmt " << u32(16) << u16(1) << u16(1) << u32(rate)
      << u32(rate * 2) << u16(2) << u16(16) << "data" << u32(bytes);
  out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
}

// Where `window` draws anything, in screen coordinates, from its picture `p`: a window with a
// transparent margin draws only within it.
inline std::optional<platform::ScreenRect> drawn_rect(const platform::Pixels& p,
                                                      const platform::ScreenRect& window) {
  uint32_t left = p.width, top = p.height, right = 0, bottom = 0;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
      if (!any_colour(c[0], c[1], c[2])) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  if (left > right) return std::nullopt;
  return platform::ScreenRect{
      static_cast<int32_t>(window.left + left), static_cast<int32_t>(window.top + top),
      static_cast<int32_t>(window.left + right + 1), static_cast<int32_t>(window.top + bottom + 1)};
}

// Whether `drawn` (what the island draws) lies over the top 80 px of `window`: its title bar
// and the page's heading.
inline bool covers_heading(const platform::ScreenRect& drawn, const platform::ScreenRect& window) {
  constexpr int64_t heading = 80;
  return drawn.left < window.right && window.left < drawn.right &&
         drawn.top < window.top + heading && window.top < drawn.bottom;
}

enum class Shown { Login, Island, Captions };

// unshare's switches for a mount namespace of the program's own, or why there is none. By
// default unshare makes every mount of the new namespace private, which needs the root to be a
// mount; in a chroot it is not, and the mounts can only be kept as they are. That is safe only
// while none of them is shared with another namespace: the program's bind over the trust store
// would then show outside its namespace too. A chroot shows only the mounts below its root,
// which inherit their parent's sharing.
inline std::expected<std::vector<std::string>, std::string> private_mount_switches() {
  auto plain = test::run_program(kUnshare, {"-m", "true"});
  if (plain.exited && plain.exit_code == 0) return std::vector<std::string>{"-m"};
  const std::string why =
      "no private mount namespace for the program's trust store (unshare -m needs root or "
      "CAP_SYS_ADMIN): " +
      plain.err;
  const std::string mounts = read_file("/proc/self/mountinfo");
  if (mounts.empty() || mounts.find(" shared:") != std::string::npos) return std::unexpected(why);
  std::vector<std::string> kept = {"-m", "--propagation", "unchanged"};
  auto chrooted = test::run_program(kUnshare, {kept[0], kept[1], kept[2], "true"});
  if (!chrooted.exited || chrooted.exit_code != 0) return std::unexpected(why);
  return kept;
}

// The services a user's desktop offers, private to the test, and the two servers.
class HostRig {
 public:
  HostRig() : bus_(true) {}
  ~HostRig() {
    if (app_pid_ > 0) (void)test::stop_program(app_pid_, SIGTERM);
    if (backend_pid_ > 0) (void)test::stop_program(backend_pid_, SIGTERM);
  }

  // Why the rig cannot run here; empty when it can.
  std::string missing() {
    if (!xvfb_.ok()) return "no private X server: " + xvfb_.error();
    if (!bus_.problem().empty()) return "no session bus with a keyring: " + bus_.problem();
    if (!pulse_.running()) return "no sound server: " + pulse_.error();
    if (test::xdotool_path().empty()) return "xdotool is not installed";
    if (!fs::exists(vite_node())) return "the pages' packages are not installed (npm ci)";
    if (const auto& ns = mount_switches(); !ns) return ns.error();
    return "";
  }

  const fs::path& home() const { return dir_.path(); }
  fs::path config() const { return home() / "config" / "com.tolvera.desktop"; }
  fs::path log_file() const {
    return home() / "data" / "com.tolvera.desktop" / "logs" / "tolvera.log";
  }
  test::TranslationServer& server() { return server_; }
  const std::string& display() const { return xvfb_.display(); }
  // Ends the private X server, as when the user's X session ends; nothing shows after it.
  void end_display() { xvfb_.kill(); }
  int app_pid() const { return app_pid_; }

  // Starts the backend test server; its address, or "" with the reason in `why`.
  std::string start_backend(std::string& why) {
    state_ = backend_dir_.path();
    if (!answers_.empty()) test::write_text(state_ / "answers.json", answers_.dump());
    const test::ServerCert cert = ca_.issue({"localhost", "127.0.0.1"});
    backend_pid_ = test::start_program(
        vite_node().string(),
        {(fs::path(TOLVERA_UI_DIR) / "tests" / "host" / "backend_main.ts").string(), "--",
         state_.string(), server_.url(), cert.cert.string(), cert.key.string()});
    if (!wait_for([&] { return fs::exists(state_ / "url"); })) why = "the backend did not start";
    return read_file(state_ / "url");
  }

  // The backend, the user's first settings and the program, as a new user's first start;
  // "" once the program runs, else why not. `backend` is the backend's address.
  std::string launch(std::string& backend) {
    std::string why;
    backend = start_backend(why);
    if (!why.empty()) return why;
    write_settings();
    if (::testing::Test::HasFatalFailure()) return "the settings could not be written";
    start_app(backend);
    return app_pid_ > 0 ? "" : "the program did not start";
  }

  // The user's settings before the first start: set up already, captions below the island
  // unless `set_caption_mode` chose otherwise, only the user's own speech translated (one
  // session at the peer); `adjust` changes them further.
  void write_settings(const std::function<void(Settings&)>& adjust = nullptr) {
    Settings settings;
    settings.onboardingDone = onboarded_;
    settings.captionMode = caption_mode_;
    settings.translateIn = false;
    if (adjust) adjust(settings);
    auto value = settings_to_value(settings);
    ASSERT_TRUE(value) << value.error();
    auto store = platform::file_store_folder(config())->open(kSettingsStoreFile);
    ASSERT_TRUE(store) << store.error();
    (*store)->set("settings", *value);
    ASSERT_TRUE((*store)->save());
  }

  // The program's environment: the private home, display and servers.
  test::ExecOptions app_options(const std::string& backend_url) const {
    test::ExecOptions opts;
    opts.env["HOME"] = home().string();
    opts.env["XDG_RUNTIME_DIR"] = home().string();
    opts.env["XDG_CONFIG_HOME"] = (home() / "config").string();
    opts.env["XDG_DATA_HOME"] = (home() / "data").string();
    opts.env["XDG_CACHE_HOME"] = (home() / "cache").string();
    opts.env["DISPLAY"] = display();
    opts.env["VQ_SUPABASE_URL"] = backend_url;
    opts.env["VQ_SUPABASE_ANON_KEY"] = "anon-key-for-the-local-test-server";
    opts.env["TOLVERA_WEB_URL"] = backend_url;
    opts.env["VQ_SERVER_URL"] = std::nullopt;
    opts.env["TOLVERA_LOG"] = std::nullopt;
    return opts;
  }

  // The program runs with the test CA added to the machine's trust store, in a mount
  // namespace of its own: the pages' requests are verified by the web view's TLS library,
  // which reads only that file (the native clients also honour SSL_CERT_FILE, set to the CA).
  void start_app(const std::string& backend_url, const std::vector<std::string>& args = {}) {
    // A private runtime folder keeps the single-instance socket to this program; otherwise
    // it is shared under /tmp and the start hands over to whatever instance runs there.
    fs::permissions(home(), fs::perms::owner_all, fs::perm_options::replace);
    const fs::path trust = backend_dir_.path() / "trust.crt";
    test::write_text(trust, read_file(kSystemTrust) + "\n" + read_file(ca_.cert()));
    test::ExecOptions opts = app_options(backend_url);
    for (const auto& [name, value] : extra_env_) opts.env[name] = value;
    // unshare and sh exec in place: the pid is the program's. Its standard error is kept.
    std::vector<std::string> command = mount_switches().value_or(std::vector<std::string>{"-m"});
    command.insert(
        command.end(),
        {"/bin/sh", "-c",
         "mount --bind \"$0\" \"$1\" && exe=\"$2\" err=\"$3\" && shift 3 && exec \"$exe\" \"$@\" "
         "2>>\"$err\"",
         trust.string(), std::string(kSystemTrust), test::product_executable(),
         stderr_file().string()});
    command.insert(command.end(), args.begin(), args.end());
    app_pid_ = test::start_program(kUnshare, command, opts);
  }
  // What the web application answers at `path` (status and body), from the backend's start on.
  void answer(const std::string& path, int status, json body) {
    answers_[path] = {{"status", status}, {"body", std::move(body)}};
  }
  // Where captions show, written by the next `launch`.
  void set_caption_mode(std::string mode) { caption_mode_ = std::move(mode); }
  // Whether the next `launch` writes settings of a user who has been through the setup.
  void set_onboarded(bool done) { onboarded_ = done; }
  // An environment variable for the program's next starts.
  void set_app_env(const std::string& name, std::optional<std::string> value) {
    extra_env_[name] = std::move(value);
  }
  // The program's threads with where each waits in the kernel, to see what a stop hangs on.
  std::string threads() const {
    std::string out = "threads (name: kernel wait):\n";
    std::error_code ec;
    const fs::path tasks = fs::path("/proc") / std::to_string(app_pid_) / "task";
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::string name = read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out += "  " + name + ": " + read_file(task.path() / "wchan") + "\n";
    }
    return out;
  }
  fs::path stderr_file() const { return backend_dir_.path() / "stderr.txt"; }
  // What to show when a step fails: the program's log and standard error.
  std::string what_happened() {
    return "log:\n" + read_file(log_file()) + "standard error:\n" + read_file(stderr_file());
  }

  // Sends `signal` (none with 0: the program is ending by itself) and waits for the end; a
  // program still running 10 s later is killed.
  test::ChildResult stop_app(int signal = SIGTERM) {
    auto result = test::stop_program(app_pid_, signal);
    app_pid_ = -1;
    return result;
  }
  // How the program ended, once it ends by itself within `limit`; nothing while it runs on.
  std::optional<test::ChildResult> wait_app_exit(std::chrono::milliseconds limit = kLimit) {
    // Ended, it stays a zombie until reaped: the state letter after the name's ')' says so.
    const fs::path stat = fs::path("/proc") / std::to_string(app_pid_) / "stat";
    const bool ended = wait_for(
        [&] {
          const std::string s = read_file(stat);
          const size_t at = s.rfind(')');
          return at != std::string::npos && at + 2 < s.size() && s[at + 2] == 'Z';
        },
        limit);
    if (!ended) return std::nullopt;
    test::ChildResult result = test::wait_child(app_pid_);
    app_pid_ = -1;
    return result;
  }

  // Starts the program a second time with `args`, as the desktop does for a link it hands to
  // the registered handler (`Exec=... %u`), and waits for that start to end: it hands its
  // arguments to the running instance over the single-instance socket and exits.
  test::ChildResult start_again(const std::string& backend_url,
                                const std::vector<std::string>& args) {
    test::ExecOptions opts = app_options(backend_url);
    // Bounded: a start that does not find the running instance would run on as a second one.
    std::vector<std::string> all{"--kill-after=5", "60", test::product_executable()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_program("/usr/bin/timeout", all, opts);
  }

  // The program's visible top-level window of the given size, if one is shown.
  std::optional<platform::TopLevelWindow> shown_sized(int64_t width, int64_t height) {
    auto windows = screen_->top_level_windows();
    if (!windows) return std::nullopt;
    for (const platform::TopLevelWindow& w : *windows)
      if (w.visible && static_cast<int>(w.pid) == app_pid_ && w.rect.width() == width &&
          w.rect.height() == height)
        return w;
    return std::nullopt;
  }

  // The program's visible top-level window of the given kind, if one is shown.
  std::optional<platform::TopLevelWindow> shown(Shown kind) {
    auto windows = screen_->top_level_windows();
    if (!windows) return std::nullopt;
    for (const platform::TopLevelWindow& w : *windows) {
      if (!w.visible || static_cast<int>(w.pid) != app_pid_) continue;
      // The sign-in window has its own fixed sizes (signing in, the setup); the captions
      // window a longer title.
      const bool login = (w.rect.width() == 420 && w.rect.height() == 560) ||
                         (w.rect.width() == 600 && w.rect.height() == 720);
      const bool captions = w.title_length > std::string_view("Tolvera").size();
      const Shown is = login ? Shown::Login : captions ? Shown::Captions : Shown::Island;
      if (is == kind) return w;
    }
    return std::nullopt;
  }

  // Every visible top-level window of the program.
  std::vector<platform::TopLevelWindow> visible_windows() {
    std::vector<platform::TopLevelWindow> out;
    auto windows = screen_->top_level_windows();
    if (!windows) return out;
    for (const platform::TopLevelWindow& w : *windows)
      if (w.visible && static_cast<int>(w.pid) == app_pid_) out.push_back(w);
    return out;
  }
  // A window's title as a window manager reads it.
  std::string window_title(const platform::TopLevelWindow& w) {
    test::ExecOptions opts;
    opts.env["DISPLAY"] = display();
    auto r = test::run_program(test::xdotool_path(), {"getwindowname", std::to_string(w.id.value)},
                               opts);
    if (!r.exited || r.exit_code != 0) return "";
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  // The private session bus, for a test that acts as the desktop's panel.
  const std::string& bus_address() const { return bus_.address(); }
  // Where the X server has a window now (xwininfo's absolute corner and size), if it can tell.
  std::optional<platform::ScreenRect> geometry(const platform::TopLevelWindow& w) {
    return test::window_geometry(display(), w.id.value);
  }
  test::PulseDaemon& pulse() { return pulse_; }

  std::optional<platform::Pixels> capture(const platform::TopLevelWindow& w) {
    auto pixels = screen_->capture_window(w.id);
    if (!pixels) return std::nullopt;
    return *pixels;
  }
  // The monitor `w` shows on: the private server's one screen, all of it the work area, as no
  // panel reserves a strip of it.
  std::optional<platform::ScreenMonitor> monitor_of(const platform::TopLevelWindow& w) {
    auto monitor = screen_->monitor_nearest(w.id);
    if (!monitor) return std::nullopt;
    return *monitor;
  }
  // What the monitor shows now, every window on it as the user sees them.
  std::optional<platform::Pixels> capture(const platform::ScreenMonitor& m) {
    auto pixels = screen_->capture_monitor(m);
    if (!pixels) return std::nullopt;
    return *pixels;
  }

  bool input(const std::vector<std::string>& args) { return test::xdotool(display(), args); }

  // Focuses `w` and sends it keys, as a user at the keyboard; false also when a key stays down.
  bool keys(const platform::TopLevelWindow& w, const std::vector<std::string>& names) {
    return send_keys(display(), w, names);
  }
  bool keys_released() { return host::keys_released(display()); }
  // Clicks the island's power control in `colour` once the strip is whole: the user's profile
  // button comes in left of it when the profile loads, moving it.
  bool press_power(const platform::TopLevelWindow& w, PixelTest colour) {
    std::optional<Control> at = steady_power(w, colour);
    return at && click_at(w, at->x, at->y);
  }
  // A press on the idle island's own body, just above its power control: it opens the island
  // as a user's click does (a press on a control would not).
  bool open_island(const platform::TopLevelWindow& w) {
    std::optional<platform::Pixels> px;
    auto at = steady_power(w, idle_grey, &px);
    if (!at) return false;
    int top = at->y;
    auto grey_at = [&](int y) {
      const uint8_t* c = &px->bgrx[(static_cast<size_t>(y) * px->width + at->x) * 4];
      return idle_grey(c[0], c[1], c[2]);
    };
    while (top > 0 && grey_at(top - 1)) --top;
    return click_at(w, at->x, top - 5);
  }
  // The island's power control in `colour` once the strip is whole, with the picture it was
  // found in.
  std::optional<Control> steady_power(const platform::TopLevelWindow& w, PixelTest colour,
                                      std::optional<platform::Pixels>* picture = nullptr) {
    return steady(
        w,
        [&](const platform::Pixels& px) {
          auto at = power_control(px, colour);
          return at && at->left > 40 ? at : std::nullopt;
        },
        picture);
  }
  // What `find` reads from the window's picture once the drawing sits in the middle of the
  // window and the point has held still for half a second: the island resizes as its parts
  // load and as offers and notices come in.
  std::optional<Control> steady(
      const platform::TopLevelWindow& w,
      const std::function<std::optional<Control>(const platform::Pixels&)>& find,
      std::optional<platform::Pixels>* picture = nullptr) {
    std::optional<Control> at;
    std::optional<platform::Pixels> px;
    auto since = Clock::now();
    const bool whole = wait_for([&] {
      const std::optional<Control> before = at;
      px = capture(w);
      at = px && drawn_centred(*px) ? find(*px) : std::nullopt;
      if (!at || !before || before->x != at->x || before->y != at->y) since = Clock::now();
      return at && Clock::now() - since >= 500ms;
    });
    if (!whole) return std::nullopt;
    if (picture) *picture = std::move(px);
    return at;
  }
  // Points at (x, y) of the window and presses once the window takes the press. The island
  // lets clicks pass until its hit pass has seen the pointer over a part it draws, which on a
  // loaded machine can be seconds after the move; a press before then goes to the desktop.
  bool click_at(const platform::TopLevelWindow& w, int x, int y) {
    const std::string id = std::to_string(w.id.value);
    if (!input({"mousemove", "--window", id, std::to_string(x), std::to_string(y)})) return false;
    if (!wait_for([&] { return test::takes_input_at(display(), w.id.value, x, y); })) return false;
    return input({"click", "1"});
  }
  bool type(const platform::TopLevelWindow& w, const std::string& text) {
    const std::string id = std::to_string(w.id.value);
    return input({"windowfocus", "--sync", id}) && input({"type", "--delay", "30", text}) &&
           keys_released();
  }

  // Signs in with the e-mail code as a new user does, from the sign-in window shown at start
  // to the island; "" once the island shows, else what went wrong.
  std::string sign_in(std::string_view email) {
    if (std::string why = enter_code(email); !why.empty()) return why;
    if (!wait_for([&] { return !shown(Shown::Login) && shown(Shown::Island); }))
      return "the island did not replace the sign-in window\n" + what_happened();
    return "";
  }

  // The sign-in up to the e-mail code typed and sent; "" once sent, else what went wrong.
  std::string enter_code(std::string_view email) {
    std::optional<platform::TopLevelWindow> login;
    if (!wait_for([&] { return (login = shown(Shown::Login)).has_value(); }))
      return "no sign-in window\n" + what_happened();
    if (shown(Shown::Island)) return "the island showed while signed out";
    // The window maps before its page is drawn; keys sent earlier are lost. Four tab stops
    // (quit, close, Google) lead to the address. The first one found may be the launcher's
    // stand-in, a window of its own that goes once the program's is up: looked up again.
    if (!wait_for([&] {
          login = shown(Shown::Login);
          auto px = login ? capture(*login) : std::nullopt;
          return px && coloured_pixels(*px, address_field) > 4000;
        }))
      return "the sign-in form never showed";
    if (!keys(*login, {"Tab", "Tab", "Tab", "Tab"}) || !type(*login, std::string(email)) ||
        !keys(*login, {"Return"}))
      return "typing the address failed";
    const std::string code = code_for(email);
    keep_picture(capture(*login), "login");
    if (code.size() != 6)
      return "no code was sent; requests:\n" + received_text() + "\n" + what_happened();
    // The code field takes the focus as it appears, with the notice that the link went out.
    if (!wait_for([&] {
          auto px = capture(*login);
          return px && coloured_pixels(*px, sent_notice) > 4000;
        }))
      return "the page never said the link went out\n" + what_happened();
    if (!type(*login, code) || !keys(*login, {"Return"})) return "typing the code failed";
    return "";
  }

  // The e-mail code the backend sent to `email`, once sent.
  std::string code_for(std::string_view email) {
    const fs::path file = state_ / ("code-" + std::string(email));
    wait_for([&] { return fs::exists(file); });
    return read_file(file);
  }

  std::string received_text() { return read_file(state_ / "received.jsonl"); }
  // The requests the backend got, in order.
  std::vector<json> received() {
    std::vector<json> out;
    std::istringstream lines(read_file(state_ / "received.jsonl"));
    for (std::string line; std::getline(lines, line);)
      if (auto v = json::parse(line, nullptr, false); !v.is_discarded()) out.push_back(v);
    return out;
  }
  // How many requests so far carried a user's token (a JWT).
  size_t signed_requests() {
    size_t n = 0;
    for (const json& r : received())
      if (r["auth"].get<std::string>().starts_with("Bearer ey")) ++n;
    return n;
  }
  // The Authorization of every session-ticket request so far.
  std::vector<std::string> ticket_authorizations() {
    std::vector<std::string> out;
    for (const json& r : received())
      if (r["path"] == "/api/translate/session") out.push_back(r["auth"].get<std::string>());
    return out;
  }

  // What the keyring holds under `key`, read as the program reads it.
  std::optional<std::string> vault_value(std::string_view key) {
    auto folder = platform::file_store_folder(config());
    Vault vault(platform::make_secret_service_store(), *folder,
                *platform::folder_protection(folder));
    if (vault.mode() != VaultMode::SystemVault) return std::nullopt;
    return vault.get(key);
  }

 private:
  static fs::path vite_node() {
    return fs::path(TOLVERA_UI_DIR) / "node_modules" / ".bin" / "vite-node";
  }

  // Made before any thread starts (it runs the openssl tool).
  const test::TestCa& ca_ = test::test_ca();
  test::TempDir dir_;
  // Outside the home folder, which the test searches for secrets: it records them.
  test::TempDir backend_dir_;
  test::Xvfb xvfb_;
  test::PrivateSessionBus bus_;
  test::PulseDaemon pulse_;
  test::TranslationServer server_;
  std::shared_ptr<platform::Screen> screen_ =
      platform::make_x11_screen(xvfb_.ok() ? std::optional(xvfb_.display()) : std::nullopt);
  fs::path state_;
  int app_pid_ = -1;
  // Found once: each look runs unshare, and the machine does not change under a test.
  std::optional<std::expected<std::vector<std::string>, std::string>> mount_switches_;
  const std::expected<std::vector<std::string>, std::string>& mount_switches() {
    if (!mount_switches_) mount_switches_ = private_mount_switches();
    return *mount_switches_;
  }
  int backend_pid_ = -1;
  std::map<std::string, std::optional<std::string>> extra_env_;
  json answers_ = json::object();
  std::string caption_mode_ = "below";
  bool onboarded_ = true;
};

}  // namespace tolvera::host
