// The real executable on the shared private desktop: how long the settings window takes to be
// on screen with its page drawn. The program shows the window itself only once per run: at
// start with VQ_OPEN_SETTINGS=1. Its other show request, the settings entry of the tray, is
// disabled while signed out and opens the island's own panel when signed in, so once hidden
// (Escape) the window stays hidden for the rest of the run; a warm open, the page loaded and
// the window shown again, cannot be asked of this program from outside. What is measured is
// therefore the open a run can make, from the program's start, for a signed-in user, over
// several starts, and that Escape hides it again.
//
// The window maps before its page paints: until then it is one flat colour. Reported per start:
// mapped, first content on the page, and drawn whole, judged against the picture the window
// settles on (the first picture that matches it but for a sliver, a caret or a focus ring). A
// start whose page never paints within the limit is counted apart ("blank_starts"). Pictures are
// taken about 10 ms apart, which bounds the figures' resolution.
//
// TOLVERA_TEST_BINARY_DIR must name the build folder; the pages' packages must be installed
// (the backend test server runs from them). SETTINGS_STARTS sets the starts (default 5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "shell/host_rig.hpp"

namespace {

using namespace tolvera;
using namespace tolvera::host;
using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Ajustes — Tolvera";
// Share of the window's pixels that may differ from the settled picture in a drawn one.
constexpr double kDrawnTolerance = 0.01;
// Between pictures: taken back to back, they keep the X server busy copying them, which slows
// the very drawing being watched.
constexpr auto kPictureGap = 10ms;
// Changes smaller than this leave a picture settled: a caret blinks.
constexpr double kSettledTolerance = 0.001;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The one-, five- and fifteen-minute load averages.
std::string load_average() {
  const std::string text = read_file("/proc/loadavg");
  size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field)
    end = text.find(' ', end + (field > 0));
  return text.substr(0, end);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Set up, the interface in Portuguese.
bool write_settings(HostRig& rig) {
  Settings settings;
  settings.onboardingDone = true;
  settings.uiLocale = "pt-BR";
  auto value = settings_to_value(settings);
  if (!value) return false;
  auto store = platform::file_store_folder(rig.config())->open(kSettingsStoreFile);
  if (!store) return false;
  (*store)->set("settings", *value);
  return (*store)->save().has_value();
}

bool looks_like(const platform::Pixels& now, const platform::Pixels& settled, double tolerance) {
  const double allowed = tolerance * settled.width * settled.height;
  return static_cast<double>(changed_pixels(settled, now)) <= allowed;
}

// Whether the page has drawn something on its background: a share of the pixels stands apart
// from the commonest colour (a WebKit view that has not painted yet is one flat colour).
bool has_content(const platform::Pixels& p) {
  std::map<uint32_t, size_t> counts;
  for (size_t i = 0; i + 3 < p.bgrx.size(); i += 4)
    ++counts[uint32_t{p.bgrx[i]} | uint32_t{p.bgrx[i + 1]} << 8 | uint32_t{p.bgrx[i + 2]} << 16];
  const uint32_t ground =
      std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->first;
  size_t apart = 0;
  for (size_t i = 0; i + 3 < p.bgrx.size(); i += 4)
    for (int c = 0; c < 3; ++c)
      if (std::abs(int{p.bgrx[i + c]} - int((ground >> (8 * c)) & 0xff)) > 48) {
        ++apart;
        break;
      }
  return apart > p.bgrx.size() / 4 / 100;
}

struct Open {
  double mapped_ms = -1;   // first picture the server gave: the window is viewable
  double content_ms = -1;  // first picture with anything drawn on the page's background
  double drawn_ms = -1;    // first picture like the settled one
  // Set when the window stayed one flat colour: the page never drew.
  std::optional<std::string> blank_note;
};

class SettingsDesk {
 public:
  // "" once a user has signed in and the program is stopped, else why not.
  std::string sign_in() {
    if (std::string why = rig_.missing(); !why.empty()) return why;
    std::string why;
    backend_ = rig_.start_backend(why);
    if (!why.empty()) return why;
    if (!write_settings(rig_)) return "the settings could not be written";
    rig_.start_app(backend_);
    if (rig_.app_pid() <= 0) return "the program did not start";
    if (std::string failed = rig_.sign_in(kEmail); !failed.empty()) return failed;
    (void)rig_.stop_app();
    rig_.set_app_env("VQ_OPEN_SETTINGS", "1");
    return "";
  }

  // Starts the program and follows its settings window until it has settled; "" when it did,
  // else what went wrong.
  std::string start_and_open(Open& open) {
    titles_.clear();
    const auto started = Clock::now();
    rig_.start_app(backend_);
    if (rig_.app_pid() <= 0) return "the program did not start";
    // Pictures that differ from the one before, with when they were taken, to find the first
    // drawn one once the settled look is known.
    std::vector<std::pair<double, platform::Pixels>> frames;
    std::optional<platform::TopLevelWindow> window;
    bool settled = false;
    for (const auto end = started + kLimit; !settled && Clock::now() < end;
         std::this_thread::sleep_for(kPictureGap)) {
      if (!window) window = settings_window();
      auto px = window ? rig_.capture(*window) : std::nullopt;
      if (!px) continue;
      const double at = ms_since(started);
      if (open.mapped_ms < 0) open.mapped_ms = at;
      if (frames.empty() || !looks_like(*px, frames.back().second, kSettledTolerance)) {
        if (open.content_ms < 0 && has_content(*px)) open.content_ms = at;
        frames.emplace_back(at, std::move(*px));
      }
      settled = at - frames.back().first >= 500 && has_content(frames.back().second);
    }
    if (!window) return "no window titled " + std::string(kTitle) + "\n" + rig_.what_happened();
    keep_picture(frames.back().second, "settings-window");
    if (!settled) {
      auto drawn_or_not = [&](Shown kind) {
        auto w = rig_.shown(kind);
        auto px = w ? rig_.capture(*w) : std::nullopt;
        return !px ? "not shown" : has_content(*px) ? "drawn" : "blank too";
      };
      open.blank_note = fmt::format("the island {}, the sign-in window {}",
                                    drawn_or_not(Shown::Island), drawn_or_not(Shown::Login));
      return "";
    }
    for (const auto& [at, px] : frames)
      if (looks_like(px, frames.back().second, kDrawnTolerance)) {
        open.drawn_ms = at;
        break;
      }
    // A key sent as the window takes the focus can be lost: pressed again until it hides.
    if (!wait_for([&] {
          (void)rig_.keys(*window, {"Escape"});
          return wait_for([&] { return !rig_.capture(*window).has_value(); }, 1s);
        }))
      return "Escape did not hide the settings window";
    return "";
  }

  void stop() { (void)rig_.stop_app(); }

 private:
  // The program's visible window under the settings title; each window's title is asked once.
  std::optional<platform::TopLevelWindow> settings_window() {
    for (const platform::TopLevelWindow& w : rig_.visible_windows()) {
      auto [it, fresh] = titles_.try_emplace(w.id.value);
      if (fresh) it->second = rig_.window_title(w);
      if (it->second == kTitle) return w;
    }
    return std::nullopt;
  }

  HostRig rig_;
  std::string backend_;
  std::map<uint64_t, std::string> titles_;
};

void BM_SettingsWindowShownAtStart(benchmark::State& state) {
  const char* starts_text = std::getenv("SETTINGS_STARTS");
  const int starts = std::max(starts_text ? std::atoi(starts_text) : 5, 1);
  SettingsDesk desk;
  if (std::string why = desk.sign_in(); !why.empty()) return state.SkipWithError(why.c_str());
  const std::string load_before = load_average();
  std::vector<double> drawn, mapped, painting;
  int blank = 0;
  for (auto _ : state) {
    for (int i = 0; i < starts; ++i) {
      Open open;
      const std::string failed = desk.start_and_open(open);
      desk.stop();
      if (!failed.empty()) return state.SkipWithError(failed.c_str());
      if (open.blank_note) {
        ++blank;
        std::printf("start %d: settings window mapped at %.0f ms, its page never drew; %s\n", i + 1,
                    open.mapped_ms, open.blank_note->c_str());
        continue;
      }
      drawn.push_back(open.drawn_ms);
      mapped.push_back(open.mapped_ms);
      painting.push_back(open.drawn_ms - open.mapped_ms);
      std::printf(
          "start %d: settings window mapped at %.0f ms, first content at %.0f ms, drawn whole at "
          "%.0f ms\n",
          i + 1, open.mapped_ms, open.content_ms, open.drawn_ms);
    }
    state.SetIterationTime(percentile(drawn, 0.5) / 1000);
  }
  const std::string load_after = load_average();
  state.counters["blank_starts"] = blank;
  if (drawn.empty()) return state.SkipWithError("the settings page never drew");
  state.counters["mapped_p50_ms"] = percentile(mapped, 0.5);
  state.counters["drawn_p50_ms"] = percentile(drawn, 0.5);
  state.counters["drawn_max_ms"] = percentile(drawn, 1.0);
  state.counters["mapped_to_drawn_p50_ms"] = percentile(painting, 0.5);
  std::printf(
      "settings window, program start to drawn over %zu starts (a first open; the 200 ms goal "
      "is for the opens after it, which this program offers no way to ask for): p50 %.0f ms, max "
      "%.0f ms (mapped "
      "p50 %.0f ms; drawn after mapping p50 %.0f ms, max %.0f ms); load average %s -> %s\n",
      drawn.size(), percentile(drawn, 0.5), percentile(drawn, 1.0), percentile(mapped, 0.5),
      percentile(painting, 0.5), percentile(painting, 1.0), load_before.c_str(),
      load_after.c_str());
}
BENCHMARK(BM_SettingsWindowShownAtStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
