// The application context: the five windows, the capability's gate, the opener's scope and
// the embedded pages as the build produced them.
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "support/test_support.hpp"

namespace tolvera {
namespace {

using platform::AppContext;

const AppContext& context() {
  static const AppContext built = build_app_context();
  return built;
}

TEST(AppContext, BuildsTheFiveWindowsInOrderWithOnlyTheIslandVisible) {
  struct Row {
    const char* label;
    const char* url;
    const char* title;
    double width, height;
    std::optional<double> min_width, min_height;
    bool visible, center, decorations, transparent, on_top, skip_taskbar, resizable, shadow;
    bool opaque_black;
  };
  const Row rows[] = {
      {"main",
       "index.html",
       "Tolvera",
       190,
       101,
       {},
       {},
       true,
       false,
       false,
       true,
       true,
       true,
       false,
       false,
       false},
      {"settings", "settings.html", "Ajustes \u2014 Tolvera", 780, 640, 640, 480, false, true, true,
       false, false, false, true, true, true},
      {"login",
       "login.html",
       "Tolvera",
       420,
       560,
       {},
       {},
       false,
       true,
       false,
       true,
       false,
       false,
       false,
       false,
       false},
      {"agenda", "agenda.html", "Agenda \u2014 Tolvera", 980, 680, 560, 440, false, false, true,
       false, false, false, true, true, true},
      {"sala", "sala.html", "Sala \u2014 Tolvera", 460, 640, 380, 480, false, false, true, false,
       false, false, true, true, true},
  };
  const auto& windows = context().windows;
  ASSERT_EQ(windows.size(), std::size(rows));
  for (size_t i = 0; i < windows.size(); ++i) {
    const auto& w = windows[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.label);
    EXPECT_EQ(w.label, r.label);
    EXPECT_EQ(w.url, r.url);
    EXPECT_EQ(w.title, r.title);
    EXPECT_EQ(w.width, r.width);
    EXPECT_EQ(w.height, r.height);
    EXPECT_EQ(w.min_width, r.min_width);
    EXPECT_EQ(w.min_height, r.min_height);
    EXPECT_EQ(w.visible, r.visible);
    EXPECT_EQ(w.center, r.center);
    EXPECT_EQ(w.decorations, r.decorations);
    EXPECT_EQ(w.transparent, r.transparent);
    EXPECT_EQ(w.always_on_top, r.on_top);
    EXPECT_EQ(w.skip_taskbar, r.skip_taskbar);
    EXPECT_EQ(w.resizable, r.resizable);
    EXPECT_EQ(w.maximizable, r.resizable);  // the fixed-size windows cannot be maximized
    EXPECT_EQ(w.shadow, r.shadow);
    if (r.opaque_black) {
      EXPECT_EQ(w.background, (platform::Rgba{0, 0, 0, 255}));
    } else {
      EXPECT_FALSE(w.background);
    }
  }
  // The em dash with one space on each side, in UTF-8.
  EXPECT_EQ(windows[1].title, "Ajustes \xE2\x80\x94 Tolvera");
}

TEST(AppContext, TheGateAllowsTheGrantedCommandsToTheSixWindowsOnly) {
  const char* six[] = {"agenda", "captions", "login", "main", "sala", "settings"};
  const char* allowed[] = {"plugin:window|set_position",
                           "plugin:store|get",
                           "plugin:event|listen",
                           "plugin:event|emit",
                           "plugin:window|start_resize_dragging",
                           "plugin:opener|open_url",
                           "plugin:updater|download_and_install",
                           "plugin:process|restart"};
  const char* refused[] = {"plugin:window|close",
                           "plugin:window|minimize",
                           "plugin:clipboard-manager|write_text",
                           "plugin:clipboard|read_text",
                           "plugin:dialog|open",
                           "plugin:dialog|message",
                           "plugin:notification|notify",
                           "plugin:global-shortcut|register",
                           "plugin:window|set_always_on_top",
                           "plugin:window|destroy",
                           "plugin:Window|show",
                           "plugin:window|show ",
                           "get_state"};
  for (const char* label : six) {
    for (const char* command : allowed)
      EXPECT_TRUE(platform::command_allowed(context(), label, command)) << label << " " << command;
    for (const char* command : refused)
      EXPECT_FALSE(platform::command_allowed(context(), label, command)) << label << " " << command;
  }
  for (const char* command : allowed) {
    EXPECT_FALSE(platform::command_allowed(context(), "meeting", command)) << command;
    EXPECT_FALSE(platform::command_allowed(context(), "", command)) << command;
  }
  EXPECT_FALSE(platform::window_has_bridge(context(), "meeting"));
  EXPECT_TRUE(platform::window_has_bridge(context(), "captions"));

  size_t granted = 0;
  for (const auto& capability : context().capabilities) granted += capability.commands.size();
  EXPECT_EQ(granted, 122u);
}

TEST(AppContext, TheOpenerTakesOnlyItsFourPatterns) {
  for (const char* url : {"https://a.example/x", "http://a", "HTTPS://A", "mailto:x@y", "tel:1"})
    EXPECT_TRUE(platform::opener_allows(context(), url)) << url;
  for (const char* url : {"ftp://x", "file:///etc/passwd", "javascript:alert(1)", "https:", "",
                          "tolvera-app://localhost/index.html"})
    EXPECT_FALSE(platform::opener_allows(context(), url)) << url;
}

TEST(AppContext, DeepLinksAndUpdater) {
  EXPECT_EQ(context().deep_link_schemes, std::vector<std::string>{"tolvera"});
  ASSERT_EQ(context().updater.endpoints.size(), 2u);
  EXPECT_TRUE(context().updater.endpoints[0].ends_with(
      "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_TRUE(context().updater.endpoints[1].ends_with(
      "/storage/v1/object/public/vq-releases/updater.json"));
  EXPECT_EQ(context().identifier, "com.tolvera.desktop");
  EXPECT_EQ(context().version, "0.3.35");
}

std::filesystem::path built_pages() {
  const char* dir = std::getenv("TOLVERA_TEST_BINARY_DIR");
  return std::filesystem::path(dir ? dir : ".") / "apps/desktop/native/pages";
}

TEST(EmbeddedPages, ServeTheBuiltBytesAndNothingElse) {
  if (context().assets.empty()) GTEST_SKIP() << "built without the pages";
  auto index = platform::serve_embedded(context(), "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, test::read_text(built_pages() / "index.html"));
  EXPECT_EQ(index->mime_type, "text/html");
  auto root = platform::serve_embedded(context(), "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->bytes, index->bytes);

  for (const auto& file : context().assets) {
    auto served = platform::serve_embedded(context(), file.path);
    ASSERT_TRUE(served) << file.path;
    EXPECT_EQ(served->bytes, test::read_text(built_pages() / std::string(file.path.substr(1))))
        << file.path;
  }
  for (const char* path : {"/nope.html", "index.html", "/INDEX.HTML", "/../index.html", "/assets/",
                           "/index.html/", "//index.html"}) {
    auto missing = platform::serve_embedded(context(), path);
    ASSERT_FALSE(missing) << path;
    EXPECT_EQ(missing.error(), platform::ServeError::NotFound) << path;
  }
}

size_t count(const std::string& text, const std::regex& pattern) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                           std::sregex_iterator()));
}

TEST(EmbeddedPages, EachShellHasOneRootOneModuleItsPreloadsOneSheetAndNoInlineCode) {
  if (context().assets.empty()) GTEST_SKIP() << "built without the pages";
  const std::pair<const char*, const char*> shells[] = {
      {"/index.html", "Tolvera"},
      {"/settings.html", "Ajustes \u2014 Tolvera"},
      {"/login.html", "Tolvera"},
      {"/agenda.html", "Agenda \u2014 Tolvera"},
      {"/sala.html", "Sala \u2014 Tolvera"}};
  for (const auto& [path, title] : shells) {
    SCOPED_TRACE(path);
    auto served = platform::serve_embedded(context(), path);
    ASSERT_TRUE(served);
    const std::string& html = served->bytes;
    EXPECT_EQ(count(html, std::regex(R"(<html lang="pt-BR">)")), 1u);
    EXPECT_NE(html.find(std::string("<title>") + title + "</title>"), std::string::npos);
    EXPECT_EQ(count(html, std::regex(R"(id="root")")), 1u);
    EXPECT_NE(html.find(R"(<body>
    <div id="root"></div>
  </body>)"),
              std::string::npos);
    std::smatch module;
    ASSERT_TRUE(std::regex_search(
        html, module,
        std::regex(R"(<script type="module" crossorigin src="(/assets/[^"]+\.js)\">)")));
    EXPECT_EQ(count(html, std::regex("<script")), 1u);
    EXPECT_TRUE(platform::serve_embedded(context(), module[1].str()));
    EXPECT_GE(count(html, std::regex(R"(<link rel="modulepreload" crossorigin href="/assets/)")),
              1u);
    EXPECT_EQ(count(html, std::regex(R"(<link rel="stylesheet")")), 1u);
    EXPECT_EQ(count(html, std::regex("<style")), 0u);
    EXPECT_EQ(count(html, std::regex(R"(\sstyle=)")), 0u);
    EXPECT_EQ(count(html, std::regex(R"(\son[a-z]+=)")), 0u);
  }
}

TEST(EmbeddedPages, ADamagedFileIsRefusedNotServedShort) {
  static const uint8_t garbage[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  platform::AppContext damaged;
  const platform::EmbeddedFile files[] = {{"/bad.html", garbage}};
  damaged.assets = files;
  auto served = platform::serve_embedded(damaged, "/bad.html");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), platform::ServeError::Corrupt);
}

TEST(AppOrigin, OnlyTheAppOriginItselfCounts) {
  EXPECT_TRUE(platform::is_app_origin("tolvera-app://localhost/index.html"));
  EXPECT_TRUE(platform::is_app_origin("tolvera-app://localhost"));
  for (const char* uri :
       {"tolvera-app://localhost.evil/x", "tolvera-app://localhostx/",
        "https://localhost/index.html", "TOLVERA-APP://localhost/", "about:blank", ""})
    EXPECT_FALSE(platform::is_app_origin(uri)) << uri;
  platform::WindowConfig remote;
  remote.url = "https://rooms.example/abc?embed=app";
  EXPECT_EQ(platform::window_address(remote), remote.url);
  platform::WindowConfig page;
  page.url = "index.html";
  EXPECT_EQ(platform::window_address(page), "tolvera-app://localhost/index.html");
}

}  // namespace
}  // namespace tolvera
