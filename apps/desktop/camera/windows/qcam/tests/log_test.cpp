// The debug log's line form and the reference-count rules every object of the library follows.
#include "log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qcam {
namespace {

TEST(QcamLog, LinesArePrefixedCutAndEnded) {
  std::vector<std::string> lines;
  LogSink sink = [&](std::string_view line) { lines.emplace_back(line); };
  LogTo(sink, "ring %s %s", "Global\\TolveraCamera.v1", "opened");
  std::string long_text(600, 'x');
  LogTo(sink, "%s", long_text.c_str());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[TolveraCamera] ring Global\\TolveraCamera.v1 opened\n");
  EXPECT_EQ(lines[1], "[TolveraCamera] " + std::string(493, 'x') + "\n");
}

TEST(QcamLog, ReferenceCountsStopAtTheirCeiling) {
  tolvera::com::RefCount refs;
  EXPECT_EQ(refs.add(), 2u);
  EXPECT_EQ(refs.release(), 1u);
  EXPECT_EQ(refs.release(), 0u);
  tolvera::com::RefCount pinned;
  pinned.set_ceiling();
  EXPECT_EQ(pinned.add(), 0x7FFFFFFFu);
  EXPECT_EQ(pinned.release(), 0x7FFFFFFEu);
  EXPECT_EQ(pinned.value(), 0x7FFFFFFFu);
}

}  // namespace
}  // namespace qcam
