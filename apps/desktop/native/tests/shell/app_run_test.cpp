// The real executable without a command-line mode: it starts the application, writes its log,
// runs setup, and takes a second start's arguments over its single-instance socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "support/test_support.hpp"
#include "support/xvfb.hpp"

namespace tolvera {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool wait_for_text(const fs::path& file, std::string_view text) {
  for (int i = 0; i < 400; ++i) {
    if (read_file(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A profile of the program's own below a private folder: its socket, data, settings and log.
struct Profile {
  test::TempDir dir;
  test::ExecOptions opts;
  fs::path log;
  // `display`: the X server it shows on; none leaves it without any display.
  explicit Profile(std::optional<std::string> display) {
    fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
    opts.env["DISPLAY"] = std::move(display);
    opts.env["XDG_RUNTIME_DIR"] = dir.path().string();
    opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
    opts.env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();  // the link handler's choice
    opts.env["TOLVERA_LOG"] = std::nullopt;
    log = dir.path() / "data" / "com.tolvera.desktop" / "logs" / "tolvera.log";
  }
};

TEST(ApplicationRun, StartsAndHearsASecondStart) {
  test::Xvfb xvfb;  // the application opens its windows
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Profile profile(xvfb.display());
  const auto& [dir, opts, log] = profile;

  int first = test::start_program(test::product_executable(), {}, opts);
  ASSERT_TRUE(wait_for_text(log, "setup: done")) << read_file(log);

  auto second = test::run_program(test::product_executable(), {"tolvera://auth/x", "y"}, opts);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(wait_for_text(log, "second start with 2 argument(s)")) << read_file(log);

  const fs::path socket = dir.path() / "com.tolvera.desktop.sock";
  EXPECT_TRUE(fs::exists(socket));
  auto ended = test::stop_program(first, SIGTERM);
  // Still running until told to end, and then it ends the way a quit does.
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(socket.string() + ".lock"));
  std::string text = read_file(log);
  size_t first_line = text.find("start pid=");
  ASSERT_NE(first_line, std::string::npos);
  EXPECT_NE(text.find("start pid=", first_line + 1), std::string::npos);  // the second's own line
}

TEST(ApplicationRun, AnInterruptEndsItLikeAQuit) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Profile profile(xvfb.display());
  const auto& [dir, opts, log] = profile;
  int pid = test::start_program(test::product_executable(), {}, opts);
  ASSERT_TRUE(wait_for_text(log, "setup: done")) << read_file(log);
  auto ended = test::stop_program(pid, SIGINT);
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "com.tolvera.desktop.sock"));
}

// The X session ending takes the quit's orderly way out rather than Xlib's immediate one.
TEST(ApplicationRun, TheDisplayGoingAwayEndsItLikeAQuit) {
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Profile profile(xvfb.display());
  const auto& [dir, opts, log] = profile;
  int pid = test::start_program(test::product_executable(), {}, opts);
  ASSERT_TRUE(wait_for_text(log, "setup: done")) << read_file(log);
  xvfb.kill();
  auto ended = test::stop_program(pid, 0);
  EXPECT_TRUE(ended.exited);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_TRUE(wait_for_text(log, "the X display closed the connection: quitting"))
      << read_file(log);
  const fs::path socket = dir.path() / "com.tolvera.desktop.sock";
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(socket.string() + ".lock"));
}

TEST(ApplicationRun, WithoutADisplayItSaysSoInOneLine) {
  Profile profile(std::nullopt);
  test::ExecOptions& opts = profile.opts;
  opts.env["WAYLAND_DISPLAY"] = std::nullopt;
  auto run = test::run_program(test::product_executable(), {}, opts);
  EXPECT_TRUE(run.exited);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_NE(run.err.find("no X11 display: set DISPLAY"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("PANIC"), std::string::npos) << run.err;
}

// A link the desktop opens reaches the running program through the handler it registered.
TEST(ApplicationRun, ALinkOpenedByTheDesktopReachesTheRunningProgram) {
  if (!fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-open is not installed (xdg-utils)";
  test::Xvfb xvfb;
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  Profile profile(xvfb.display());
  auto& [dir, opts, log] = profile;
  opts.env["HOME"] = dir.path().string();
  opts.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
  opts.env["DESKTOP_SESSION"] = std::nullopt;
  int pid = test::start_program(test::product_executable(), {}, opts);
  ASSERT_TRUE(wait_for_text(log, "setup: done")) << read_file(log);
  EXPECT_TRUE(fs::exists(dir.path() / "data/applications/com.tolvera.desktop.desktop"));

  auto opened = test::run_program("/usr/bin/xdg-open", {"tolvera://sala/abcd-efgh"}, opts);
  EXPECT_EQ(opened.exit_code, 0) << opened.err;
  EXPECT_TRUE(wait_for_text(log, "deep link: 1 app link(s)")) << read_file(log);
  auto ended = test::stop_program(pid, SIGTERM);
  EXPECT_EQ(ended.exit_code, 0);
  std::string text = read_file(log);
  EXPECT_EQ(text.find("abcd-efgh"), std::string::npos) << "a link was logged";
}

}  // namespace
}  // namespace tolvera
