// The real executable without a command-line mode: it starts the application, writes its log,
// runs setup, and takes a second start's arguments over its single-instance socket.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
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

TEST(ApplicationRun, StartsAndHearsASecondStart) {
  test::Xvfb xvfb;  // the application opens its windows
  if (!xvfb.ok()) GTEST_SKIP() << "no private X server: " << xvfb.error();
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::replace);
  test::ExecOptions opts;
  opts.env["DISPLAY"] = xvfb.display();
  opts.env["XDG_RUNTIME_DIR"] = dir.path().string();
  opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();
  opts.env["TOLVERA_LOG"] = std::nullopt;
  const fs::path log = dir.path() / "data" / "com.tolvera.desktop" / "logs" / "tolvera.log";

  // "--LIST-DEVICES" matches no mode, so the application starts.
  int first = test::start_program(test::product_executable(), {"--LIST-DEVICES"}, opts);
  ASSERT_TRUE(wait_for_text(log, "setup: done")) << read_file(log);

  auto second = test::run_program(test::product_executable(), {"tolvera://auth/x", "y"}, opts);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(wait_for_text(log, "second start with 2 argument(s)")) << read_file(log);

  auto ended = test::stop_program(first, SIGTERM);
  EXPECT_TRUE(ended.signaled);  // still running until told to end
  std::string text = read_file(log);
  size_t first_line = text.find("start pid=");
  ASSERT_NE(first_line, std::string::npos);
  EXPECT_NE(text.find("start pid=", first_line + 1), std::string::npos);  // the second's own line
}

}  // namespace
}  // namespace tolvera
