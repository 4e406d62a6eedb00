#include "base/log_text.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"

namespace tolvera {
namespace {

TEST(PeerText, OneSafeLineOfBoundedSize) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text", 300, "plain text"},
      {std::string("cam\0era", 7), 300, "cam\\u{0}era"},
      {"a\nb\r\tc\x1b[31m\x7f", 300, "a\\nb\\r\\tc\\u{1b}[31m\\u{7f}"},
      {"\xc2\x85next line", 300, "\\u{85}next line"},
      {"bad \xff byte", 300, "bad \xEF\xBF\xBD byte"},
      {"ünïcödé", 300, "ünïcödé"},
      {std::string(1000, 'x'), 10, "xxxxxxxxxx… (1000 bytes)"},
      // Cut at a character, never inside one or inside an escape.
      {"ééééé", 5, "éé… (10 bytes)"},
      {"abcd\n", 5, "abcd… (5 bytes)"},
      {"12345", 5, "12345"},
  };
  for (const Case& c : cases) EXPECT_EQ(peer_text(c.in, c.max), c.out) << c.in;
  const std::string big(921'713, 'm');
  const std::string line = fmt::format("[face] {}", PeerText{big});
  EXPECT_EQ(line.size(), 7 + kPeerTextMax + std::string_view("… (921713 bytes)").size());
  EXPECT_TRUE(line.ends_with("m… (921713 bytes)"));
}

TEST(LogRateLimitTest, ABudgetPerMinuteThatCountsWhatItDropped) {
  LogRateLimit limit(3);
  const auto t0 = LogRateLimit::Clock::time_point() + std::chrono::hours(1);
  using std::chrono::seconds;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.admit(t0 + seconds(i)), 0u) << i;
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(limit.admit(t0 + seconds(10 + i))) << i;
  // The minute counts from its first line; the first line after it says what went missing.
  EXPECT_FALSE(limit.admit(t0 + seconds(59)));
  EXPECT_EQ(limit.admit(t0 + seconds(60)), 6u);
  EXPECT_EQ(limit.admit(t0 + seconds(61)), 0u);
  EXPECT_EQ(dropped_note(6), " (6 similar lines dropped)");
  EXPECT_EQ(dropped_note(1), " (1 similar line dropped)");
  EXPECT_EQ(dropped_note(0), "");
}

}  // namespace
}  // namespace tolvera
