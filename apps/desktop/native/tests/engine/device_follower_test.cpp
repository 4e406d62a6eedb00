#include "engine/supervisor/device_follower.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvera {
namespace {

// How the device answers an opening at one pass.
enum class Device { Opens, Fails, FallsBack /* opens as "" */, Broken /* opens; found broken */ };

// One pass: what the system wants, how the device answers, and what the follower must do.
struct Pass {
  std::string wanted;
  Device device;
  bool tried;
  bool renamed;
  std::string name;  // name() after the pass
};

struct Case {
  const char* what;
  std::string start;
  bool againstOpened;
  bool reopenClosed;
  std::vector<Pass> passes;
  std::vector<std::string> told;  // the renames told, "from>to"
};

constexpr Device kOpens = Device::Opens, kFails = Device::Fails, kFallsBack = Device::FallsBack,
                 kBroken = Device::Broken;

TEST(DeviceFollower, FollowsTheWantedName) {
  // Names are needed only when not blank.
  const std::vector<Case> cases = {
      // what, start, againstOpened, reopenClosed, passes (wanted, device, tried, renamed, name
      // after), renames told
      {"a name appears, changes and disappears",
       "",
       false,
       true,
       {{"", kOpens, false, false, ""},
        {"A", kOpens, true, true, "A"},
        {"A", kOpens, false, false, "A"},
        {"B", kOpens, true, true, "B"},
        // Nothing wanted: the open device stays as it is.
        {"", kOpens, false, true, "B"},
        {"B", kOpens, true, true, "B"}},
       {">A", "A>B", "B>", ">B"}},
      {"an opening fails, then succeeds at the next pass",
       "A",
       false,
       true,
       {{"A", kFails, true, false, ""},
        {"A", kOpens, true, false, "A"},
        {"A", kOpens, false, false, "A"}},
       {}},
      {"a failed change keeps the name last opened",
       "A",
       false,
       true,
       {{"A", kOpens, true, false, "A"},
        {"B", kFails, true, true, "A"},
        {"B", kOpens, true, false, "B"}},
       {"A>B"}},
      {"a broken device opens again under the same name",
       "A",
       false,
       true,
       {{"A", kOpens, true, false, "A"},
        {"A", kBroken, true, false, "A"},
        {"A", kOpens, false, false, "A"}},
       {}},
      {"against the name opened: a fallback is retried, a closed device left closed",
       "",
       true,
       false,
       {{"", kOpens, false, false, ""},
        {"p", kFallsBack, true, true, ""},
        {"p", kOpens, true, true, "p"},
        {"p", kOpens, false, false, "p"},
        {"q", kFails, true, true, "p"},
        {"p", kOpens, false, false, "p"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Pass* now = nullptr;
    bool open = false;
    std::vector<std::string> told;
    DeviceFollower follower({
        .desired = [&] { return now->wanted; },
        .needed = [](const std::string& wanted) { return !wanted.empty(); },
        .isOpen = [&] { return open; },
        .open = [&]() -> DeviceFollower::Opened {
          open = now->device != kFails;
          if (!open) return std::unexpected(std::string("ocupado"));
          return now->device == kFallsBack ? std::string() : now->wanted;
        },
        .broken = [&] { return now->device == kBroken; },
        .renamed = [&](const std::string& from,
                       const std::string& to) { told.push_back(from + ">" + to); },
        .againstOpened = c.againstOpened,
        .reopenClosed = c.reopenClosed,
    });
    follower.start(c.start);
    for (size_t i = 0; i < c.passes.size(); ++i) {
      SCOPED_TRACE(i);
      now = &c.passes[i];
      const auto step = follower.follow();
      EXPECT_EQ(step.opened.has_value(), now->tried);
      if (step.opened) {
        EXPECT_EQ(step.opened->has_value(), now->device != kFails);
      }
      EXPECT_EQ(step.renamed, now->renamed);
      EXPECT_EQ(step.broken, now->device == kBroken);
      EXPECT_EQ(follower.name(), now->name);
    }
    EXPECT_EQ(told, c.told);
  }
}

}  // namespace
}  // namespace tolvera
