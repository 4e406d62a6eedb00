#pragma once
// Window state of the shell: the user's last move of the island, the program's own last move
// of it, and the click-through rectangles the island and captions pages report.
//
// Thread contract: any thread. Each lock guards only its own member and is held only to copy
// or replace it, never across a window call.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/sync.hpp"
#include "platform/app_framework.hpp"

namespace tolvera {
struct Settings;
}

namespace tolvera {

// The user's last move of the island window "main".
struct BarMoveRecord {
  std::chrono::steady_clock::time_point burst_start = {};
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
};

// The last move of "main" made by the placement code; none for a resize without a target.
struct ProgrammaticBarMove {
  std::chrono::steady_clock::time_point at;
  std::optional<std::pair<int32_t, int32_t>> position;
};

// One solid rectangle of a page: logical pixels from its client area's top-left corner.
struct HitRect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const HitRect&) const = default;
};

// None: the page has not reported, the window takes every click. Empty: nothing is solid.
using HitList = std::optional<std::vector<HitRect>>;

struct HitLists {
  Guarded<HitList> bar;
  Guarded<HitList> captions;
  // Makes the hit-test loop apply the captions window's state again at its next pass.
  std::atomic<bool> dirty{false};
  // Bumped at every change of a list: a pass may flip a window under a pointer that stays.
  std::atomic<uint64_t> generation{0};
};
// Replaces one of the lists (`hits.bar` or `hits.captions`) and wakes the loop.
void set_hit_list(platform::App& app, Guarded<HitList> HitLists::*list, HitList value);

// Managed state: none until the user first moves the island. The island's other placement
// bookkeeping lives beside it, for the same lifetime.
struct BarMove {
  Mutex mutex;
  std::optional<BarMoveRecord> last TOLVERA_GUARDED_BY(mutex);

  Guarded<std::optional<ProgrammaticBarMove>> programmatic;

  HitLists hits;
  // Bumped at every move or resize of "captions"; only the newest save of its place acts.
  std::atomic<uint64_t> captions_move_generation{0};
  std::atomic<bool> hit_thread_started{false};
  std::atomic<bool> dock_thread_started{false};
};

// A polling loop's passes, each run whole on the main thread: one hop where the pass's window
// calls made from the loop's thread would each be one, and the loop never waits for it. A pass
// still queued when the next one is due is not queued again, so a busy main thread sees one
// pass, not a backlog.
class MainThreadPass {
 public:
  // False when the previous pass has not run yet or the event loop refused this one.
  bool post(platform::App& app, std::function<void()> pass);

 private:
  std::shared_ptr<std::atomic<bool>> queued_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether a window labelled `label` exists now.
bool window_exists(platform::App& app, std::string_view label);

// v rounded to the nearest integer, halves away from zero, clamped to 32 bits; NaN gives 0.
int32_t round_half_away(double v);

// ---- Placement of the island "main" (main thread or "vq-dock"; never under a lock) ----

// Records now and the position the placement code moves "main" to (none: a resize).
void note_programmatic_bar_move(platform::App& app, std::optional<platform::PhysicalPosition> to);
// Where the settings say: the free point, else the anchor on the primary monitor.
void place_bar_window(platform::App& app, const Settings& settings);
// Top centre of "main" at (px, py), kept within its monitor's work area less the margin.
void place_bar_at_point(platform::App& app, int32_t px, int32_t py);
// Top centre or top right of the primary monitor; `logical_width` is the island's width.
void place_bar_anchored(platform::App& app, std::string_view anchor, double logical_width);
// Stores the island's place as its free position; "vq://settings" only when the anchor
// changes.
void save_bar_point(platform::App& app, int32_t left, int32_t top, int32_t centre_x,
                    int32_t centre_y);

// ---- Click-through ----

// Whether `label` should let clicks through now: the cursor lies in none of `rects`.
bool hit_test_ignore_cursor(platform::App& app, std::string_view label, Guarded<HitList>& rects);
// The same from a glance taken with the pointer; `window` is one of its windows.
bool hit_test_ignore_cursor(const platform::DesktopGlance& glance,
                            const platform::WindowGlance& window, Guarded<HitList>& rects);

// What the loop remembers between passes.
struct HitLoopState {
  std::optional<bool> captions;  // none: unset
  bool bar = false;
};
// One pass of the "bar-hit" loop, run where the caller runs (the loop: on the main thread).
void bar_hit_pass(platform::App& app, HitLoopState& state);
// A new captions window lets every click through until its page reports.
void reset_captions_hit_rects(platform::App& app);

// A polling loop's main-thread passes, paced off the main thread. A pass costs the main thread
// a wake-up, so one is posted only when it could change something: the platform's stamp of
// the loop's windows (and the pointer) moved, the caller's own generation changed, or a second
// went by (what no stamp shows: a scale change, a setting that failed); at every call where the
// platform gives no stamp. A quarter of a second after its last pass the loop is at rest.
class StampedPass {
 public:
  // True when `pass` was posted.
  bool post(platform::App& app, const std::vector<std::string_view>& labels, bool cursor,
            uint64_t generation, std::chrono::steady_clock::time_point now,
            std::function<void()> pass);
  // The platform gives stamps and no pass went out in the last quarter second: the loop may
  // wait for the platform to report a change (`App::glance_wait`) instead of ticking.
  bool at_rest(std::chrono::steady_clock::time_point now) const;

 private:
  MainThreadPass pass_;
  std::optional<platform::GlanceStamp> stamp_;
  uint64_t generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass_;
};

// The "bar-hit" loop's tick, off the main thread: a pass when the windows, the pointer or the
// hit lists moved.
class BarHitLoop {
 public:
  // True when a pass was posted.
  bool tick(platform::App& app, std::chrono::steady_clock::time_point now);
  bool at_rest(std::chrono::steady_clock::time_point now) const { return paced_.at_rest(now); }

 private:
  std::shared_ptr<HitLoopState> state_ = std::make_shared<HitLoopState>();  // the passes'
  StampedPass paced_;
};

// The "vq-dock" loop's tick: `dock_tick` on the main thread (unless quitting by then) when one
// of the windows it weighs moved.
class DockLoop {
 public:
  bool tick(platform::App& app, std::chrono::steady_clock::time_point now);

 private:
  StampedPass paced_;
};

// The threads "bar-hit" (every 25 ms) and "vq-dock" (every 250 ms until quitting); each at
// most once per application.
void start_bar_hit_thread(platform::App& app);
void start_dock_thread(platform::App& app);

}  // namespace tolvera
