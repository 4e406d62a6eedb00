// The in-page voice recorder in the built program on a private desktop, reached as a user does:
// the island's language card, its voice row, "My voice", "New recording". A reading plays into
// the private sound server's default source, the page's own microphone hears it (the level meter
// moves), 30 s and more are recorded and the recording is graded. The microphone is let go when
// the recording stops, when the card closes mid-recording and when the window hides
// mid-recording; a save the web application refuses keeps the recording for another try.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <set>

#include "shell/host_rig.hpp"

namespace tolvera {
namespace {

using namespace host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;

// A reading as the recorder hears one: syllables of 120-300 ms, each a harmonic tone of a
// voice's pitch under a smooth envelope, short gaps and a longer pause every sixth, over a
// steady noise floor 30 dB under the syllables; about -20 LUFS (ffmpeg's ebur128 reads -20.0),
// a reading at a normal level. A steady tone would be graded as noise, not speech.
std::vector<int16_t> reading(double seconds) {
  std::vector<double> out(static_cast<size_t>(seconds * kRate), 0.0);
  uint32_t seed = 7;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed / 4294967296.0;
  };
  constexpr double kPeak = 0.185;
  size_t at = kRate * 3 / 10;
  for (int n = 1; at < out.size(); ++n) {
    const auto len = static_cast<size_t>((0.12 + 0.18 * rnd()) * kRate);
    const double f0 = 110 + 60 * rnd();
    const double ramp = 0.02 * kRate;
    for (size_t i = 0; i < len && at + i < out.size(); ++i) {
      const double env = std::min({1.0, i / ramp, (len - i) / ramp});
      const double t = static_cast<double>(i) / kRate;
      double v = 0;
      for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
      out[at + i] = kPeak * env * v;
    }
    at += len + static_cast<size_t>((n % 6 == 0 ? 0.6 : 0.08 + 0.1 * rnd()) * kRate);
  }
  const double noise = kPeak * 1.2 * std::pow(10, -30.0 / 20) / std::sqrt(1.0 / 3);
  std::vector<int16_t> pcm(out.size());
  for (size_t i = 0; i < out.size(); ++i)
    pcm[i] = static_cast<int16_t>(std::lround((out[i] + noise * (2 * rnd() - 1)) * 32767.0));
  return pcm;
}

// The private sound server's default source made a microphone the test speaks into: a source
// on the monitor of a sink the reading plays into, for as long as the object lives.
class Reader {
 public:
  explicit Reader(HostRig& rig) : rig_(rig) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"load-module", "module-null-sink", "sink_name=reading",
                                   "rate=48000", "channels=1"},
          {"load-module", "module-remap-source", "master=reading.monitor", "source_name=reader",
           "source_properties=device.description=Reader"},
          {"set-default-source", "reader"}}) {
      auto done = rig.pulse().pactl(args);
      if (!done) problem_ = done.error();
    }
    write_wav(dir_.path() / "reading.wav", reading(150), kRate);
  }
  ~Reader() {
    if (player_ > 0) (void)test::stop_program(player_, SIGTERM);
  }
  const std::string& problem() const { return problem_; }
  void play() {
    player_ = test::start_program("/usr/bin/paplay",
                                  {"--device=reading", (dir_.path() / "reading.wav").string()});
  }
  // How many capture streams the web engine's processes hold on the sound server.
  size_t web_captures() const {
    auto list = rig_.pulse().pactl({"list", "source-outputs"});
    if (!list) return 0;
    size_t n = 0;
    for (size_t at = 0; (at = list->find("binary = \"WebKit", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  HostRig& rig_;
  test::TempDir dir_;
  std::string problem_;
  int player_ = -1;
};

// The island's card under its strip: its corner, found from the bottom of the picture up to
// the dark gap above it; none while only the strip shows.
struct Box {
  int left = 0;
  int top = 0;
  int width = 0;
};
std::optional<Box> card_box(const platform::Pixels& p) {
  auto lit = [&](uint32_t x, uint32_t y) {
    const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
    return any_colour(c[0], c[1], c[2]);
  };
  const uint32_t mid = p.width / 2;
  auto y = static_cast<int32_t>(p.height) - 1;
  while (y > 0 && !lit(mid, y)) --y;
  const int32_t bottom = y;
  while (y > 0 && lit(mid, y - 1)) --y;
  // The strip's own outline is a line; a card is a filled surface.
  if (y <= 0 || bottom - y < 60) return std::nullopt;
  const uint32_t row = static_cast<uint32_t>(y) + 20;
  uint32_t x = 0;
  while (x < mid && !lit(x, row)) ++x;
  return Box{static_cast<int>(x), y, static_cast<int>(p.width - 2 * x)};
}

// The island is drawn a little translucent: the kit's colours as they come out on its black.
bool near(uint8_t b, uint8_t g, uint8_t r, uint32_t rgb) {
  return std::abs(r - static_cast<int>(rgb >> 16)) <= 6 &&
         std::abs(g - static_cast<int>((rgb >> 8) & 0xff)) <= 6 &&
         std::abs(b - static_cast<int>(rgb & 0xff)) <= 6;
}
bool danger(uint8_t b, uint8_t g, uint8_t r) {
  return r > 200 && g > 75 && g < 130 && b > 65 && b < 120;
}
bool good_box(uint8_t b, uint8_t g, uint8_t r) {
  return near(b, g, r, 0x1a2707);
}
bool fair_box(uint8_t b, uint8_t g, uint8_t r) {
  return near(b, g, r, 0x312300);
}
bool poor_box(uint8_t b, uint8_t g, uint8_t r) {
  return near(b, g, r, 0x311110);
}

// The grade the review shows, by the colour of its box; "" while none shows.
std::string grade_shown(const platform::Pixels& p) {
  if (coloured_pixels(p, good_box) > 3000) return "good";
  if (coloured_pixels(p, fair_box) > 3000) return "fair";
  if (coloured_pixels(p, poor_box) > 3000) return "poor";
  return "";
}

// The accent-coloured bars that start at the card's inner left edge, top to bottom, as
// (row, length): the level meter's fill, then the recording's time.
std::vector<std::pair<int, int>> left_bars(const platform::Pixels& p, const Box& box) {
  std::vector<std::pair<int, int>> bars;
  auto is = [&](int x, int y) {
    const uint8_t* c = &p.bgrx[(static_cast<size_t>(y) * p.width + x) * 4];
    return accent(c[0], c[1], c[2]);
  };
  for (int y = box.top + 40; y < static_cast<int>(p.height); ++y) {
    const int from = box.left + 12;
    if (!is(from + 2, y)) continue;
    int x = from + 2;
    while (x < box.left + box.width && is(x, y)) ++x;
    if (x - from < 12) continue;
    if (!bars.empty() && bars.back().first >= y - 10) continue;  // the same bar's next row
    bars.emplace_back(y, x - from);
  }
  return bars;
}

// The first control of `colour` in the rows from `row` down (the time bar above is accent too).
std::optional<Control> control_below(const platform::Pixels& p, PixelTest colour, int row) {
  if (row < 0 || static_cast<uint32_t>(row) >= p.height) return std::nullopt;
  platform::Pixels lower = p;
  lower.height = p.height - static_cast<uint32_t>(row);
  lower.bgrx.erase(lower.bgrx.begin(),
                   lower.bgrx.begin() + static_cast<ptrdiff_t>(row) * p.width * 4);
  auto at = power_control(lower, colour);
  if (at) at->y += row;
  return at;
}

// The picture once it has changed from `before` and then held still for half a second.
std::optional<platform::Pixels> changed_and_settled(HostRig& rig, const platform::TopLevelWindow& w,
                                                    const platform::Pixels& before) {
  std::optional<platform::Pixels> last;
  bool changed = false;
  auto since = Clock::now();
  const bool ok = wait_for([&] {
    auto now = rig.capture(w);
    if (!now) return false;
    if (!changed) {
      changed = changed_pixels(before, *now) > 200;
      since = Clock::now();
    } else if (!last || changed_pixels(*last, *now) > 0) {
      since = Clock::now();
    }
    last = std::move(now);
    return changed && Clock::now() - since >= 500ms;
  });
  return ok ? last : std::nullopt;
}

// Presses (x, y) of the card and waits for what it opens to settle; its picture, or nothing.
std::optional<platform::Pixels> press(HostRig& rig, const platform::TopLevelWindow& w,
                                      const platform::Pixels& before, int x, int y) {
  return rig.click_at(w, x, y) ? changed_and_settled(rig, w, before) : std::nullopt;
}

// From the open island to the recorder, as a user goes: its language chip, the card's voice
// row, "My voice", "New recording". The recorder's picture, or nothing.
std::optional<platform::Pixels> card_to_recorder(HostRig& rig, const platform::TopLevelWindow& w) {
  std::optional<Control> power = rig.steady_power(w, idle_grey);
  if (!power) return std::nullopt;
  // The chip sits right of the power control. The window grows before the card is drawn in
  // it: the card is there once something lit stands apart below the strip.
  if (!rig.click_at(w, 2 * power->x - static_cast<int>(power->left) + 40, power->y))
    return std::nullopt;
  std::optional<platform::Pixels> card, seen;
  std::optional<Box> box;
  const bool drawn = wait_for([&] {
    seen = std::exchange(card, rig.capture(w));
    box = card ? card_box(*card) : std::nullopt;
    return box && box->top > power->y + 40 && seen && changed_pixels(*seen, *card) == 0;
  });
  keep_picture(card, "voice-card");
  if (!drawn) return std::nullopt;
  auto voice = press(rig, w, *card, box->left + 60, box->top + 139);
  auto own = voice ? press(rig, w, *voice, box->left + 92, box->top + 73) : std::nullopt;
  // The row asks the web application for the plan's limit first: the recorder is there once
  // its start button is.
  std::optional<platform::Pixels> recorder;
  if (!own || !rig.click_at(w, box->left + 100, box->top + 122)) return std::nullopt;
  const bool shown = !!rig.steady(
      w, [&](const platform::Pixels& p) { return control_below(p, accent, box->top + 200); },
      &recorder);
  return shown ? recorder : std::nullopt;
}

// The idle island opened, then the recorder; its picture, or nothing.
std::optional<platform::Pixels> open_recorder(HostRig& rig, const platform::TopLevelWindow& w) {
  std::optional<platform::Pixels> strip = rig.capture(w);
  if (!strip) return std::nullopt;
  // A press while the island still settles opens nothing: pressed again until it opens.
  bool opened = false;
  for (int attempt = 0; attempt < 4 && !opened; ++attempt)
    opened = rig.open_island(w) && wait_for(
                                       [&] {
                                         auto open = rig.capture(w);
                                         return open && open->height > strip->height;
                                       },
                                       10s);
  return opened ? card_to_recorder(rig, w) : std::nullopt;
}

// Saving: the web application refuses the new voice; the recording stays, with its save, and
// a second press sends it again.
void save_refused_keeps_the_recording(HostRig& rig, const platform::TopLevelWindow& island,
                                      const Box& box) {
  auto saves = [&] {
    size_t n = 0;
    for (const nlohmann::json& r : rig.received())
      if (r.value("method", "") == "POST" && r.value("path", "") == "/api/translate/voice") ++n;
    return n;
  };
  auto save_button = [&](const platform::Pixels& p) {
    return control_below(p, accent, box.top + 200);
  };
  const std::optional<Control> save = rig.steady(island, save_button);
  ASSERT_TRUE(save) << "no save button on the graded recording";
  ASSERT_TRUE(rig.click_at(island, save->x, save->y));
  ASSERT_TRUE(wait_for([&] { return saves() == 1; })) << rig.received_text();
  std::optional<platform::Pixels> refused;
  ASSERT_TRUE(wait_for([&] {
    refused = rig.capture(island);
    return refused && coloured_pixels(*refused, danger) > 40 && grade_shown(*refused) == "good";
  })) << "the refusal was not shown beside the kept recording";
  keep_picture(refused, "voice-recorder-save-refused");
  const std::optional<Control> again = rig.steady(island, save_button);
  ASSERT_TRUE(again) << "the save button went with the refusal";
  ASSERT_TRUE(rig.click_at(island, again->x, again->y));
  EXPECT_TRUE(wait_for([&] { return saves() == 2; })) << "the second try sent nothing";
}

// A new take, and the card closed while it records: the microphone goes with the card.
// Another, and the window hidden while it records: the take ends and the microphone goes;
// shown again, the short take offers a new one.
void takes_end_with_the_card_and_the_window(HostRig& rig, const platform::TopLevelWindow& island,
                                            const Box& box, const Reader& reader) {
  auto save_button = [&](const platform::Pixels& p) {
    return control_below(p, accent, box.top + 200);
  };
  std::optional<platform::Pixels> reviewed;
  ASSERT_TRUE(wait_for([&] { return (reviewed = rig.capture(island)) && save_button(*reviewed); }))
      << "the second refusal did not give the save back";
  auto fresh = press(rig, island, *reviewed, box.left + 50, save_button(*reviewed)->y);
  const std::optional<Control> restart = fresh ? save_button(*fresh) : std::nullopt;
  ASSERT_TRUE(restart) << "record again did not lead back to the start";
  ASSERT_TRUE(rig.click_at(island, restart->x, restart->y));
  ASSERT_TRUE(wait_for([&] { return reader.web_captures() == 1; }))
      << "the new take did not open the microphone";
  // Waited for by what it shows: the recorder may still be drawing its take when the press
  // goes, so a picture that settles is not yet the press's answer.
  ASSERT_TRUE(rig.click_at(island, box.left + box.width - 26, box.top + 26));
  std::optional<platform::Pixels> closed;
  EXPECT_TRUE(wait_for([&] { return (closed = rig.capture(island)) && !card_box(*closed); }))
      << "the card did not close";
  keep_picture(closed, "voice-recorder-closed");
  EXPECT_TRUE(wait_for([&] { return reader.web_captures() == 0; }))
      << "the microphone stayed open after the card closed mid-recording";

  std::optional<platform::Pixels> again_idle = card_to_recorder(rig, island);
  const std::optional<Control> third =
      again_idle ? control_below(*again_idle, accent, box.top + 200) : std::nullopt;
  ASSERT_TRUE(third) << "the recorder did not open again";
  ASSERT_TRUE(rig.click_at(island, third->x, third->y));
  ASSERT_TRUE(wait_for([&] { return reader.web_captures() == 1; }));
  const std::string id = std::to_string(island.id.value);
  ASSERT_TRUE(rig.input({"windowunmap", "--sync", id}));
  EXPECT_TRUE(wait_for([&] { return reader.web_captures() == 0; }))
      << "the microphone stayed open in the hidden window";
  ASSERT_TRUE(rig.input({"windowmap", "--sync", id}));
  // Shown once the short take's review has held still for half a second.
  std::optional<platform::Pixels> shown, before;
  auto since = Clock::now();
  EXPECT_TRUE(wait_for([&] {
    before = std::exchange(shown, rig.capture(island));
    const bool review = shown && card_box(*shown) && !power_control(*shown, danger);
    if (!review || !before || changed_pixels(*before, *shown) > 0) since = Clock::now();
    return review && Clock::now() - since >= 500ms;
  })) << "the take went on in the hidden window";
  keep_picture(shown, "voice-recorder-after-hiding");
}

TEST(VoiceRecorderHost, TheRecorderHearsTheMicrophoneGradesAReadingAndLetsTheMicrophoneGo) {
  HostRig rig;
  if (std::string why = rig.missing(); !why.empty()) GTEST_SKIP() << why;
  Reader reader(rig);
  ASSERT_EQ(reader.problem(), "");
  rig.set_app_env("LANG", "en_US.UTF-8");
  std::string backend;
  ASSERT_EQ(rig.launch(backend), "");
  ASSERT_EQ(rig.sign_in(kEmail), "");
  std::optional<platform::TopLevelWindow> island = rig.shown(Shown::Island);
  ASSERT_TRUE(island);
  ASSERT_TRUE(wait_for([&] {
    auto px = rig.capture(*island);
    return px && idle_island(*px);
  }));
  std::optional<platform::Pixels> idle = open_recorder(rig, *island);
  ASSERT_TRUE(idle) << "the recorder did not open\n" << rig.what_happened();
  keep_picture(idle, "voice-recorder-idle");
  const std::optional<Box> box = card_box(*idle);
  ASSERT_TRUE(box);
  const std::optional<Control> start = control_below(*idle, accent, box->top + 200);
  ASSERT_TRUE(start && start->y > box->top + 100) << "no start button on the recorder";
  EXPECT_EQ(reader.web_captures(), 0u) << "the page held the microphone before the start";

  // The reading plays; the page's microphone hears it: its level meter's fill moves with it.
  reader.play();
  ASSERT_TRUE(rig.click_at(*island, start->x, start->y));
  ASSERT_TRUE(wait_for([&] { return reader.web_captures() == 1; }))
      << "the page never opened the microphone\n"
      << rig.what_happened();
  std::set<int> fills;
  std::optional<platform::Pixels> recording;
  ASSERT_TRUE(wait_for([&] {
    recording = rig.capture(*island);
    const auto bars = recording ? left_bars(*recording, *box) : decltype(left_bars(*idle, *box)){};
    if (bars.size() >= 2) fills.insert(bars.front().second);
    return fills.size() >= 4;
  })) << "the level meter did not move; fills seen: "
      << fills.size();
  keep_picture(recording, "voice-recorder-meter");

  // Recorded past 30 s by the page's own clock: its time bar past half of its 60 s.
  const int track = box->width - 24;
  std::optional<platform::Pixels> late;
  ASSERT_TRUE(wait_for(
      [&] {
        late = rig.capture(*island);
        const auto bars = late ? left_bars(*late, *box) : decltype(left_bars(*late, *box)){};
        return bars.size() >= 2 && bars.back().second * 60 >= track * 31;
      },
      90s))
      << "the recording's time never passed 31 s\n"
      << rig.what_happened();
  keep_picture(late, "voice-recorder-31s");
  const std::optional<Control> stop = power_control(*late, danger);
  ASSERT_TRUE(stop) << "no stop button while recording";
  ASSERT_TRUE(rig.click_at(*island, stop->x, stop->y));
  std::optional<platform::Pixels> graded;
  ASSERT_TRUE(wait_for([&] {
    return (graded = rig.capture(*island)) && grade_shown(*graded) != "";
  })) << "no grade was shown\n"
      << rig.what_happened();
  keep_picture(graded, "voice-recorder-graded");
  EXPECT_EQ(grade_shown(*graded), "good");
  EXPECT_TRUE(wait_for([&] { return reader.web_captures() == 0; }))
      << "the microphone stayed open after the recording stopped";

  save_refused_keeps_the_recording(rig, *island, *box);
  if (HasFatalFailure()) return;
  takes_end_with_the_card_and_the_window(rig, *island, *box, reader);
  (void)rig.stop_app();
}

}  // namespace
}  // namespace tolvera
