// The sizes and places of the two overlay windows in the real window host under a private X
// server, read back from the server: the captions window for each layout on the monitor's work
// area, and the island as its page grows and shrinks it around its free top-centre point.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/app_framework.hpp"
#include "platform/linux/backends.hpp"
#include "platform_fake/fake_services.hpp"
#include "settings/store.hpp"
#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/island_captions.hpp"
#include "support/child_process.hpp"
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
using platform::ScreenRect;

std::string text(const std::optional<ScreenRect>& r) {
  if (!r) return "nowhere";
  return fmt::format("{}x{} at ({}, {})", r->width(), r->height(), r->left, r->top);
}

// Where the server has the shown window titled like `pattern` once it is `want`, or the last
// place seen when a generous time has passed.
std::optional<ScreenRect> settled(const std::string& display, const std::string& pattern,
                                  const ScreenRect& want) {
  std::optional<ScreenRect> seen;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (auto id = test::find_shown_window(display, pattern))
      if ((seen = test::window_geometry(display, *id)) && *seen == want) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

ScreenRect rect(int32_t x, int32_t y, int32_t width, int32_t height) {
  return {x, y, x + width, y + height};
}

// The island's page stands in for the product's: a page that fills whatever it is given and
// asks for no size of its own, so only the test sizes the window.
constexpr const char* kFillingPage =
    "<!doctype html><body style='margin:0'><div style='width:100vw;height:100vh'></div>";

void captions_and_island_sizes();

// GTK and WebKit start once per process: the window host runs in a child of its own.
TEST(WindowSizesHost, CaptionsTakeEachLayoutAndTheIslandGrowsAndShrinksAroundItsPoint) {
  test::test_in_child(captions_and_island_sizes);
}

void captions_and_island_sizes() {
  if (test::xdotool_path().empty()) GTEST_SKIP() << "xdotool is not installed";
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  test::ScopedEnv display("DISPLAY", xvfb.display().c_str());
  test::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string().c_str());
  test::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string().c_str());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "disabled:");

  platform::AppContext context = build_app_context();
  if (context.assets.empty()) GTEST_SKIP() << "built without the pages";
  test::OnePageServer page(kFillingPage);
  std::erase_if(context.windows, [](const platform::WindowConfig& w) { return w.label != "main"; });
  ASSERT_EQ(context.windows.size(), 1u);
  context.windows[0].url = page.url("/island");
  platform::fake::FakeServices services(dir.path() / "store");
  platform::AppBuilder builder = make_app_builder(services.shared());
  // Only the windows are under test: no tray, shortcut, loops or link registration.
  builder.setup([](platform::App&) -> std::expected<void, std::string> { return {}; });
  auto built = platform::build_application(std::move(builder), std::move(context), {"test"});
  ASSERT_TRUE(built) << built.error();
  platform::App& app = (*built)->handle();
  Settings settings = settings_load(app);
  settings.barAnchor = "free";
  settings.barPoint = ScreenPoint{640, 100};
  ASSERT_TRUE(settings_save(app, settings));

  // The page's command, run where the page's commands run: on the main thread.
  auto set_bar_size = [&](int width, int height) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    (void)app.run_on_main_thread([&app, width, height, answered] {
      invoke_dispatcher(
          app,
          {"main", "set_bar_size", fmt::format(R"({{"width":{},"height":{}}})", width, height)},
          [answered](std::expected<platform::CommandReply, std::string>) {
            answered->set_value();
          });
    });
    return done.wait_for(30s) == std::future_status::ready;
  };

  // The server's screen is the work area: 1280 x 800 at scale 1, no panels.
  struct Layout {
    const char* mode;
    ScreenRect want;
  };
  const Layout layouts[] = {
      {"below", rect(192, 606, 896, 170)},  // 0.7 of the width, 24 above the bottom
      {"left", rect(0, 0, 380, 800)},
      {"free", rect(412, 414, 456, 166)},
      {"below", rect(192, 606, 896, 170)},  // back from the taller column
  };
  std::vector<std::string> captions;
  struct Step {
    int width, height;
    ScreenRect want;  // its top centre stays at (640, 100)
  };
  const Step steps[] = {
      {570, 300, rect(355, 100, 570, 300)},
      {190, 101, rect(545, 100, 190, 101)},
      {380, 120, rect(450, 100, 380, 120)},
  };
  std::vector<std::string> island;
  std::thread driver;
  auto code = (*built)->run([&](platform::App&, platform::RunEvent& event) {
    if (event.kind() != platform::RunEventKind::Ready) return;
    driver = std::thread([&] {
      for (const Layout& l : layouts) {
        auto laid = set_caption_layout(app, l.mode);
        auto at = settled(xvfb.display(), "^Legendas .* Tolvera$", l.want);
        captions.push_back(fmt::format("{}: {}", l.mode, laid ? text(at) : laid.error()));
      }
      for (const Step& s : steps) {
        const bool answered = set_bar_size(s.width, s.height);
        auto at = settled(xvfb.display(), "^Tolvera$", s.want);
        island.push_back(fmt::format("{}x{}: {}", s.width, s.height,
                                     answered ? text(at) : std::string("no answer")));
      }
      app.exit(0);
    });
  });
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(code) << code.error();
  std::vector<std::string> want_captions, want_island;
  for (const Layout& l : layouts)
    want_captions.push_back(fmt::format("{}: {}", l.mode, text(l.want)));
  for (const Step& s : steps)
    want_island.push_back(fmt::format("{}x{}: {}", s.width, s.height, text(s.want)));
  EXPECT_EQ(captions, want_captions);
  EXPECT_EQ(island, want_island);
}

}  // namespace
}  // namespace tolvera
