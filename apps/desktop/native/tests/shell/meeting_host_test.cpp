// The meeting window in the real window host under a private X server: a rooms page served on
// this machine names the window through its document title and raises "vq://meeting", the
// island docks onto it wherever it is moved, and a navigation to another site is handed to the
// desktop's opener instead of loading in the window. The page is served over plain http on
// 127.0.0.1 (allowed like the product's https site): the window host has no way to trust a
// test certificate authority.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/app_framework.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_services.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/meeting.hpp"
#include "shell/windows.hpp"
#include "support/child_process.hpp"
#include "support/dock_rule.hpp"
#include "support/one_page_server.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

// GTK, fontconfig and WebKit keep process-lifetime allocations that a leak check would report.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
         "leak:libfontconfig\nleak:libglib-2\nleak:libgobject-2\nleak:libgio-2\n"
         "leak:libpango\nleak:libcairo\nleak:libatk\nleak:libepoxy\nleak:libX11\n";
}

namespace tolvera {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desktop's handler of web links in a private data folder: it only leaves a folder named
// after the link under `marks`, so the test sees what was opened.
void install_recording_browser(const fs::path& data_home, const fs::path& config_home,
                               const fs::path& marks) {
  fs::create_directories(data_home / "applications");
  fs::create_directories(config_home);
  std::ofstream(data_home / "applications" / "recorder.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=/usr/bin/mkdir -p "
      << marks.string() << "/%u\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(config_home / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=recorder.desktop\n";
}

// Each wait is bounded well inside the child's deadline, so a step that never happens fails
// its own check instead of the whole child being killed.
template <class F>
bool wait_until(F done, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

void title_event_and_opener();

// GTK and WebKit start once per process: the window host runs in a child of its own.
TEST(MeetingHost, TheTitleNamesTheWindowAndOtherSitesGoToTheOpener) {
  test::test_in_child(title_event_and_opener);
}

void title_event_and_opener() {
  if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  const fs::path data_home = dir.path() / "data", config_home = dir.path() / "config";
  const fs::path marks = dir.path() / "opened";
  install_recording_browser(data_home, config_home, marks);
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", data_home.string().c_str());
  test::ScopedEnv config("XDG_CONFIG_HOME", config_home.string().c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");

  platform::AppContext context = build_app_context();
  if (context.assets.empty()) GTEST_SKIP() << "built without the pages";
  platform::fake::FakeServices services(dir.path() / "store");
  platform::AppBuilder builder = make_app_builder(services.shared());
  // Only the meeting window is under test: no tray, shortcut or link registration.
  builder.setup([](platform::App&) -> std::expected<void, std::string> { return {}; });
  auto built = platform::build_application(std::move(builder), std::move(context), {"test"});
  ASSERT_TRUE(built) << built.error();
  platform::App& app = (*built)->handle();

  test::OnePageServer rooms("<!doctype html><title>VQ|2|0|Demo</title><p id=room>room</p>");
  std::mutex mutex;
  std::vector<nlohmann::json> meeting_events;
  ASSERT_TRUE(app.listen("vq://meeting", [&](std::string_view payload) {
    std::lock_guard lock(mutex);
    meeting_events.push_back(nlohmann::json::parse(payload, nullptr, false));
  }));
  auto saw_event = [&](auto match) {
    std::lock_guard lock(mutex);
    for (const auto& e : meeting_events)
      if (match(e)) return true;
    return false;
  };

  std::expected<void, std::string> opened;
  bool titled = false, announced = false, handed_over = false;
  int docked_places = 0;
  std::vector<std::string> undocked;
  std::string stayed_at;
  const std::string elsewhere = "http://127.0.0.2:8123/elsewhere";
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      // Where the driver is, for the report of a child that had to be killed.
      const auto start = std::chrono::steady_clock::now();
      auto step = [&](const char* what) {
        std::printf("meeting test: %s after %lld ms\n", what,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
      };
      opened = open_meeting(app, "abcd", rooms.url("/abcd"));
      if (!opened) return app.exit(0);
      step("opened");
      titled = wait_until([&] {
        return test::xdotool(xvfb.display(), {"search", "--name", "^Demo .* Tolvera$"});
      });
      step(titled ? "titled" : "not titled");
      announced = wait_until([&] {
        return saw_event([](const nlohmann::json& e) {
          return e.is_object() && e.value("room", "") == "abcd" && e.value("people", 0) == 2 &&
                 e.value("title", "") == "Demo" && e.value("open", false);
        });
      });
      step(announced ? "announced" : "not announced");
      // The island rides on the meeting window, inside its top edge, wherever it is moved (no
      // sign-in page runs here to hide the island again).
      (void)app.destroy_window("login");
      (void)app.show_window("main");
      start_dock_thread(app);
      std::optional<uint64_t> meeting, island;
      (void)wait_until([&] {
        meeting = test::find_shown_window(xvfb.display(), "^Demo .* Tolvera$");
        island = test::find_shown_window(xvfb.display(), "^Tolvera$");
        return meeting && island;
      });
      for (const auto& [x, y] : {std::pair{300, 200}, std::pair{40, 420}}) {
        if (!meeting || !island) break;
        (void)test::xdotool(xvfb.display(), {"windowmove", std::to_string(*meeting),
                                             std::to_string(x), std::to_string(y)});
        std::optional<platform::ScreenRect> target, bar;
        const bool docked = wait_until([&] {
          target = test::window_geometry(xvfb.display(), *meeting);
          bar = test::window_geometry(xvfb.display(), *island);
          return target && bar && target->left == x && target->top == y &&
                 test::near(*bar, test::docked_corner(*target, *bar, true));
        });
        if (!docked)
          undocked.push_back(
              fmt::format("meeting at ({}, {}): island at {}", x, y,
                          bar ? fmt::format("({}, {})", bar->left, bar->top) : std::string("?")));
        else
          ++docked_places;
      }
      step("docked");
      // Navigates once the script has answered: its caller waits for that answer.
      (void)app.evaluate_script(
          "meeting", "setTimeout(() => { location.href = '" + elsewhere + "'; }, 0); return 1;");
      step("navigated");
      handed_over = wait_until([&] { return fs::exists(marks / "http:" / "127.0.0.2:8123"); });
      step(handed_over ? "handed over" : "not handed over");
      auto url = app.window_url("meeting");
      stayed_at = url ? *url : url.error();
      step("read the address");
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  // The docking loop, as in the program, runs as long as the process: the application it reads
  // must outlive it, so it is never destroyed here (the child ends right after the test).
  (void)built->release();
  ASSERT_TRUE(code) << code.error();
  EXPECT_TRUE(opened) << opened.error();
  EXPECT_TRUE(titled) << "no window titled \"Demo — Tolvera\"";
  EXPECT_TRUE(announced) << "no vq://meeting with the page's people and title";
  EXPECT_EQ(docked_places, 2) << (undocked.empty() ? std::string("no island or meeting window")
                                                   : fmt::format("{}", fmt::join(undocked, "; ")));
  EXPECT_TRUE(handed_over) << "the other site never reached the opener";
  EXPECT_EQ(stayed_at, rooms.url("/abcd"));
}

}  // namespace
}  // namespace tolvera
