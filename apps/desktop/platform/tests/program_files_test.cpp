#include "platform/program_files.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace tolvera::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFiles, ExchangeSwapsWholeFoldersAndRefusesAMissingOne) {
  test::TempDir dir;
  const fs::path a = dir.path() / "app", b = dir.path() / ".app.update";
  test::write_text(a / "program", "old");
  test::write_text(b / "program", "new");
  test::write_text(b / "lib" / "extra", "x");
  ASSERT_TRUE(exchange_folders(b, a));
  EXPECT_EQ(test::read_text(a / "program"), "new");
  EXPECT_EQ(test::read_text(a / "lib" / "extra"), "x");
  EXPECT_EQ(test::read_text(b / "program"), "old");
  EXPECT_FALSE(fs::exists(b / "lib"));
  EXPECT_FALSE(exchange_folders(dir.path() / "missing", a));
  EXPECT_EQ(test::read_text(a / "program"), "new");
}

// The restart's last step, in a child: the process becomes the program with its arguments.
TEST(ProgramFiles, ExecReplacesTheProcessOrSaysWhyNot) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)exec_program("/bin/sh", {"sh", "-c", "exit \"$0\"", "7"});
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_NE(exec_program("/nonexistent/program", {"program"}), "");
}

}  // namespace
}  // namespace tolvera::platform
