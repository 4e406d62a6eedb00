// The built program ended in the middle of a translation with the server's events flowing,
// by a signal and by the tray's quit item, several times over, and last by its X server going
// away: every end is the orderly one.
// The exit benchmark runs the same ends many more times.
#include <gtest/gtest.h>

#include "shell/exit_rig.hpp"

namespace tolvera {
namespace {

using namespace host;

TEST(ExitHost, SignalsTrayQuitsAndTheDisplayGoingDuringARunWithEventsFlowingEndInOrder) {
  ExitRig exits;
  if (std::string why = exits.prepare(); !why.empty()) GTEST_SKIP() << why;
  std::mt19937 random(std::random_device{}());
  for (Ending how : {Ending::Terminate, Ending::TrayQuit, Ending::Interrupt, Ending::TrayQuit,
                     Ending::DisplayGone}) {
    const auto flowing = flowing_time(random);
    SCOPED_TRACE(fmt::format("{} after {} ms", ending_name(how), flowing.count()));
    EXPECT_EQ(exits.end_run(how, flowing), "");
  }
}

}  // namespace
}  // namespace tolvera
