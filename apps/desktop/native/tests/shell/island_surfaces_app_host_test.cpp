// The island around the user's other programs, in the built program on a private desktop: a
// signed-in island at rest and what it costs, a calling program playing on the sound server
// offered as a translated call once it has played for 20 s, and the island staying clear of the
// room window the offer opens, wherever that window is moved.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "shell/host_rig.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The call offer's invite action is the only accent-coloured text an idle, expanded island
// draws.
size_t accent_pixels(const platform::Pixels& p) {
  return coloured_pixels(p, accent);
}

// Where the accent-coloured pixels sit: the middle of their bounding box.
// The lowest accent-coloured row of the island (the offer's invite): the flags in the language
// chip above it are green too.
std::optional<Control> accent_centre(const platform::Pixels& p) {
  auto is_accent = [&](uint32_t x, uint32_t y) {
    const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
    return accent(c[0], c[1], c[2]);
  };
  uint32_t lowest = 0;
  bool any = false;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x)
      if (is_accent(x, y)) lowest = y, any = true;
  if (!any) return std::nullopt;
  uint32_t left = p.width, right = 0, top = p.height, bottom = 0;
  for (uint32_t y = lowest > 20 ? lowest - 20 : 0; y <= lowest; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      if (!is_accent(x, y)) continue;
      left = std::min(left, x), right = std::max(right, x);
      top = std::min(top, y), bottom = std::max(bottom, y);
    }
  return Control{left, static_cast<int>(left + right) / 2, static_cast<int>(top + bottom) / 2};
}

// CPU time of a process and every process below it, in clock ticks.
uint64_t cpu_ticks_of_tree(int root) {
  std::map<int, std::pair<int, uint64_t>> table;  // pid -> parent, utime + stime
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // After the name: state, parent, ... utime is the 12th, stime the 13th.
    if (f.size() < 13) continue;
    table[std::stoi(name)] = {std::stoi(f[1]), std::stoull(f[11]) + std::stoull(f[12])};
  }
  uint64_t sum = 0;
  for (const auto& [pid, row] : table) {
    for (int p = pid, steps = 0; p > 1 && steps < 64; ++steps) {
      if (p == root) {
        sum += row.second;
        break;
      }
      auto up = table.find(p);
      if (up == table.end()) break;
      p = up->second.first;
    }
  }
  return sum;
}

TEST(IslandSurfacesHost, IdleIslandOffersARunningCallAndOpensTheRoomEntryFromIt) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");
  std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island);
  std::optional<platform::Pixels> shot;
  ASSERT_TRUE(wait_for([&] { return (shot = rig.capture(*island)) && idle_island(*shot); }))
      << "the island is blank or its power control not idle";
  keep_picture(shot, "surfaces-idle");
  ASSERT_TRUE(
      wait_for([&] { return (shot = rig.capture(*island)) && power_control(*shot, idle_grey); }));

  // At rest for a while: the island's own polls are all that runs. Measured, not judged: the
  // machine's load decides the figure here.
  const long hz = sysconf(_SC_CLK_TCK);
  const uint64_t before = cpu_ticks_of_tree(rig.app_pid());
  const auto from = Clock::now();
  std::this_thread::sleep_for(15s);
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  const double busy = static_cast<double>(cpu_ticks_of_tree(rig.app_pid()) - before) / hz;
  RecordProperty("idle_island_cpu_percent_of_one_core", std::to_string(100.0 * busy / seconds));

  // A calling program plays: the detection knows programs by their executable's name, so a
  // copy of the sound server's player runs as "zoom", playing silence.
  test::TempDir programs;
  const fs::path zoom = programs.path() / "zoom";
  fs::copy_file("/usr/bin/pacat", zoom);
  const int call = test::start_program(zoom.string(), {"--raw", "/dev/zero"});
  ASSERT_GT(call, 0);
  struct Stop {
    int pid;
    ~Stop() { (void)test::stop_program(pid, SIGTERM); }
  } stop{call};
  ASSERT_TRUE(wait_for([&] {
    auto inputs = rig.pulse().pactl({"list", "sink-inputs"});
    return inputs && inputs->find("zoom") != std::string::npos;
  })) << "the calling program's stream never reached the sound server";

  // The open island polls for calls; no offer before the program has played for 20 s.
  // A click that lands while the island still settles (its parts load and move) opens nothing:
  // clicked again until it opens.
  std::optional<platform::Pixels> expanded;
  bool open = false;
  for (int attempt = 0; attempt < 4 && !open; ++attempt) {
    open = rig.open_island(*island) &&
           wait_for(
               [&] { return (expanded = rig.capture(*island)) && expanded->height > shot->height; },
               10s);
  }
  if (!open) keep_picture(rig.capture(*island), "surfaces-not-open");
  ASSERT_TRUE(open) << "the island did not open\n" << rig.what_happened();
  const auto opened = Clock::now();
  keep_picture(expanded, "surfaces-open");
  const size_t accent_before = accent_pixels(*expanded);
  while (Clock::now() - opened < 15s) {
    auto now = rig.capture(*island);
    ASSERT_TRUE(now);
    EXPECT_LE(accent_pixels(*now), accent_before) << "an offer before 20 s of the call";
    std::this_thread::sleep_for(500ms);
  }
  std::optional<platform::Pixels> offered;
  ASSERT_TRUE(wait_for([&] {
    return (offered = rig.capture(*island)) && accent_pixels(*offered) > accent_before + 20;
  })) << "the island never offered the call\n"
      << rig.what_happened();
  EXPECT_GE(Clock::now() - opened, 20s);
  keep_picture(offered, "surfaces-offer");

  // Its invite opens the room entry, below the island: the island stays where it is, clear of
  // that window's heading, wherever the window is moved. The offer grows the island, so the
  // invite is pressed where a settled picture draws it, and again when a press opened nothing.
  // The room window is the one the press shows: the empty captions window is shown too, and can
  // come later in the stacking order.
  const std::optional<platform::ScreenRect> island_before = rig.geometry(*island);
  ASSERT_TRUE(island_before);
  std::set<uint64_t> shown_before;
  for (const platform::TopLevelWindow& w : rig.visible_windows()) shown_before.insert(w.id.value);
  std::optional<platform::TopLevelWindow> room;
  auto room_shown = [&] {
    for (const platform::TopLevelWindow& w : rig.visible_windows())
      if (!shown_before.contains(w.id.value) && w.rect.width() > 300 && w.rect.height() > 300)
        room = w;
    return room.has_value();
  };
  for (int attempt = 0; attempt < 3 && !room; ++attempt) {
    const std::optional<Control> invite = rig.steady(*island, accent_centre);
    if (invite && rig.click_at(*island, invite->x, invite->y)) (void)wait_for(room_shown, 10s);
  }
  ASSERT_TRUE(room || wait_for(room_shown)) << "the invite opened no window\n"
                                            << rig.what_happened();
  // The island's top centre: it grows and shrinks about that point.
  auto pin = [](const platform::ScreenRect& r) { return std::pair{r.left + r.width() / 2, r.top}; };
  // The offer's panel closes once its invite was taken; until the island has drawn that, it
  // may still hang over the window that opened.
  std::optional<platform::ScreenRect> target, bar, drawn;
  const bool clear = wait_for(
      [&] {
        target = rig.geometry(*room);
        bar = rig.geometry(*island);
        std::optional<platform::Pixels> drawn_shot = rig.capture(*island);
        if (!target || !bar || !drawn_shot) return false;
        drawn = drawn_rect(*drawn_shot, *bar);
        return drawn && !covers_heading(*drawn, *target);
      },
      10s);
  ASSERT_TRUE(target && bar && drawn);
  EXPECT_TRUE(clear) << "island drawn at (" << drawn->left << ", " << drawn->top << ") to ("
                     << drawn->right << ", " << drawn->bottom << ") over the room window at ("
                     << target->left << ", " << target->top << ")";
  const std::string room_id = std::to_string(room->id.value);
  for (const auto& [x, y] : {std::pair{400, 300}, std::pair{60, 500}}) {
    ASSERT_TRUE(rig.input({"windowmove", room_id, std::to_string(x), std::to_string(y)}));
    ASSERT_TRUE(wait_for([&] {
      target = rig.geometry(*room);
      return target && target->left == x && target->top == y;
    }));
    // Four docking steps' time: a follower would have moved by then.
    std::this_thread::sleep_for(1500ms);
    bar = rig.geometry(*island);
    ASSERT_TRUE(bar);
    EXPECT_EQ(pin(*bar), pin(*island_before))
        << "room window moved to (" << x << ", " << y << "): island at (" << bar->left << ", "
        << bar->top << ")";
  }
  keep_picture(rig.capture(*island), "surfaces-room-open");

  (void)rig.stop_app();
}

}  // namespace
}  // namespace tolvera
