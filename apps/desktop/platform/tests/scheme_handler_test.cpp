// The program's desktop entries: the launcher that handles the link scheme (the entry, the
// default it sets among the user's other choices, the desktop's own opener finding it), its
// icon, and the login entry.
#include <gtest/gtest.h>

#include "platform/app_facilities.hpp"
#include "platform/linux/backends.hpp"
#include "support/child_process.hpp"
#include "support/test_support.hpp"

namespace tolvera::platform {
namespace {

namespace fs = std::filesystem;

class SchemeHandler : public ::testing::Test {
 protected:
  SchemeHandlerPlace place() { return {dir_.path() / "data", dir_.path() / "config"}; }
  fs::path entry() { return dir_.path() / "data/applications/com.tolvera.desktop.desktop"; }
  fs::path list() { return dir_.path() / "config/mimeapps.list"; }
  std::expected<void, std::string> install(const fs::path& exe = "/opt/tolvera/tolvera") {
    return register_scheme_handler(place(), "com.tolvera.desktop", "Tolvera", exe, "tolvera");
  }
  test::TempDir dir_;
};

TEST_F(SchemeHandler, WritesAnEntryThatTakesTheLinkAsOneArgument) {
  ASSERT_TRUE(install());
  EXPECT_EQ(test::read_text(entry()),
            "[Desktop Entry]\nType=Application\nName=Tolvera\n"
            "Exec=/opt/tolvera/tolvera %u\nIcon=com.tolvera.desktop\nTerminal=false\n"
            "Categories=AudioVideo;Audio;\nMimeType=x-scheme-handler/tolvera;\n"
            "StartupWMClass=Tolvera\n");
  EXPECT_EQ(test::read_text(list()),
            "[Default Applications]\nx-scheme-handler/tolvera=com.tolvera.desktop.desktop\n");
}

TEST_F(SchemeHandler, TheIconGoesToTheUsersHicolorThemeAsPng) {
  AppIcon icon{16, std::vector<uint8_t>(16 * 16 * 4, 200)};
  ASSERT_TRUE(install_app_icons(place(), "com.tolvera.desktop", {icon}));
  const std::string png =
      test::read_text(dir_.path() / "data/icons/hicolor/16x16/apps/com.tolvera.desktop.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x10\0\0\0\x10", 8));  // 16 by 16
  icon.rgba.pop_back();
  EXPECT_FALSE(install_app_icons(place(), "com.tolvera.desktop", {icon}));
}

TEST_F(SchemeHandler, TheLoginEntryStartsTheProgramMarkedAsSuchUntilTurnedOff) {
  const fs::path login = dir_.path() / "config/autostart/com.tolvera.desktop.desktop";
  auto set = [&](bool on) {
    return set_login_entry(place(), "com.tolvera.desktop", "Tolvera", "/opt/tolvera/tolvera", on);
  };
  ASSERT_TRUE(set(false));  // nothing to remove
  ASSERT_TRUE(set(true));
  EXPECT_EQ(test::read_text(login),
            "[Desktop Entry]\nType=Application\nName=Tolvera\n"
            "Exec=/opt/tolvera/tolvera --at-login\nIcon=com.tolvera.desktop\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\nStartupWMClass=Tolvera\n");
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(fs::exists(login));
  EXPECT_TRUE(fs::exists(login.parent_path()));
}

TEST_F(SchemeHandler, QuotesAProgramPathTheDesktopWouldOtherwiseSplitOrExpand) {
  ASSERT_TRUE(install("/home/a b/$x`y\"z\\w%/tolvera"));
  EXPECT_NE(test::read_text(entry()).find(
                "Exec=\"/home/a b/\\\\$x\\\\`y\\\\\"z\\\\\\\\w%%/tolvera\" %u\n"),
            std::string::npos)
      << test::read_text(entry());
  EXPECT_FALSE(install("/opt/new\nline/tolvera"));
}

TEST_F(SchemeHandler, KeepsTheUsersOtherChoicesAndReplacesAnOldOne) {
  test::write_text(list(),
                   "[Default Applications]\ntext/html=firefox.desktop\n"
                   "x-scheme-handler/tolvera=old.desktop\n\n[Added Associations]\n"
                   "image/png=viewer.desktop;\n");
  ASSERT_TRUE(install());
  EXPECT_EQ(test::read_text(list()),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/tolvera=com.tolvera.desktop.desktop\n\n[Added Associations]\n"
            "image/png=viewer.desktop;\n");
  test::write_text(list(), "[Added Associations]\nimage/png=viewer.desktop;\n");
  ASSERT_TRUE(install());
  EXPECT_EQ(test::read_text(list()),
            "[Added Associations]\nimage/png=viewer.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/tolvera=com.tolvera.desktop.desktop\n");
}

TEST_F(SchemeHandler, ASecondRegistrationLeavesTheFilesAlone) {
  ASSERT_TRUE(install());
  auto written = fs::last_write_time(list());
  fs::last_write_time(list(), written - std::chrono::hours(1));
  fs::last_write_time(entry(), written - std::chrono::hours(1));
  ASSERT_TRUE(install());
  EXPECT_EQ(fs::last_write_time(list()), written - std::chrono::hours(1));
  EXPECT_EQ(fs::last_write_time(entry()), written - std::chrono::hours(1));
}

TEST_F(SchemeHandler, RefusesASchemeThatWouldChangeTheFiles) {
  for (const char* scheme : {"", "tol;vera", "a=b", "x\ny", "a/b"})
    EXPECT_FALSE(register_scheme_handler(place(), "com.tolvera.desktop", "Tolvera", "/x", scheme))
        << scheme;
  EXPECT_FALSE(fs::exists(list()));
}

TEST_F(SchemeHandler, TheDesktopsOpenerNamesTheEntry) {
  const std::string xdg_mime = "/usr/bin/xdg-mime";
  if (!fs::exists(xdg_mime)) GTEST_SKIP() << "xdg-mime is not installed (xdg-utils)";
  ASSERT_TRUE(install());
  test::ExecOptions opts;
  opts.env["XDG_DATA_HOME"] = (dir_.path() / "data").string();
  opts.env["XDG_CONFIG_HOME"] = (dir_.path() / "config").string();
  opts.env["HOME"] = dir_.path().string();
  auto query = test::run_program(xdg_mime, {"query", "default", "x-scheme-handler/tolvera"}, opts);
  EXPECT_EQ(query.exit_code, 0);
  EXPECT_EQ(query.out, "com.tolvera.desktop.desktop\n");
}

TEST(DeepLinkArgs, ALoneLinkOfTheSchemeIsTheFacilitys) {
  const std::vector<std::string> schemes{"tolvera"};
  EXPECT_EQ(deep_link_in_args({"exe", "tolvera://sala/abcd"}, schemes), "tolvera://sala/abcd");
  EXPECT_EQ(deep_link_in_args({"exe", "tolvera:x"}, schemes), "tolvera:x");
  EXPECT_EQ(deep_link_in_args({"exe", "tolvera://a", "b"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_in_args({"exe", "tolveraX://a"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_in_args({"exe", "tolvera"}, schemes), std::nullopt);
  EXPECT_EQ(deep_link_in_args({"exe"}, schemes), std::nullopt);
  EXPECT_EQ(deep_links_at_start({"tolvera://x", "-v", "tolvera://a", "https://b", "tolvera://c"},
                                schemes),
            (std::vector<std::string>{"tolvera://a", "tolvera://c"}));
}

}  // namespace
}  // namespace tolvera::platform
