#pragma once
// Where the island sits on a window it docks to, as a test on a private desktop sees it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "platform/screen.hpp"

namespace tolvera::test {

// At scale 1 on a desktop without panels (the work area's top is 0) and without frames (the
// content starts at the window's top): inside the top edge when there is no room above the
// window (a meeting window always), else just above it, centred.
inline std::pair<int64_t, int64_t> docked_corner(const platform::ScreenRect& target,
                                                 const platform::ScreenRect& island, bool meeting) {
  constexpr int64_t margin = 32;
  const int64_t body = island.height() - 2 * margin;
  const int64_t lift = std::min<int64_t>(37, body);
  const bool inside = meeting || target.top < lift + 4;
  const int64_t y =
      inside ? std::max<int64_t>(target.top, 0) - margin + 2 : target.top - margin - lift - 2;
  return {target.left + (target.width() - island.width()) / 2, y};
}

// Within a pixel of `corner`.
inline bool near(const platform::ScreenRect& at, std::pair<int64_t, int64_t> corner) {
  return std::abs(at.left - corner.first) <= 1 && std::abs(at.top - corner.second) <= 1;
}

}  // namespace tolvera::test
